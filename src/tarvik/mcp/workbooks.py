"""The export folder: one subfolder per caller, written and read without following links.

A caller with a session (every HTTP caller) gets the subfolder named by a keyed hash of its session
id; the key lives in the export folder itself, so every replica sharing that folder names a caller's
subfolder alike. A local caller (stdio, or HTTP with the server's own login) uses the export folder
itself. Folders are 0700 and workbooks 0600.

A workbook is first written into a private temporary folder of the system's, then copied into the
caller's folder through descriptors: the folder is opened once (``O_NOFOLLOW``), the copy created
beside the target with ``O_EXCL | O_NOFOLLOW`` and moved into place with ``renameat``. A link
planted in the export folder at any moment is therefore never followed, and nothing that can fail
runs after the move.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import hmac
import os
import secrets
import shutil
import stat
import sys
import tempfile
import time
import unicodedata
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any
from urllib.parse import quote, unquote

KEY_FILE = ".tarvik-export-key"
LOCK_FILE = ".tarvik-export.lock"
LOCAL_OWNER = "local"
URI_PREFIX = "tarvik://workbooks/"
XLSX_MIME = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
MAX_NAME_BYTES = 255
DEFAULT_QUOTA_MB = 512.0
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# Characters that make a name read right to left, or reorder what follows them.
_RIGHT_TO_LEFT = {"R", "AL", "AN", "RLE", "RLO", "LRE", "LRO", "PDF", "RLI", "LRI", "FSI", "PDI"}


class WorkbookError(Exception):
    """A refusal or failure the caller reads; the text never names a path of the server's."""


def mebibytes_setting(name: str, default_mb: float) -> int:
    """The environment variable ``name``, a positive number of MiB, in bytes; ValueError for another value."""
    raw = os.environ.get(name, "").strip()
    if not raw:
        return int(default_mb * 1024 * 1024)
    try:
        value = float(raw)
    except ValueError:
        value = -1.0
    if not 0 < value < 1e12:
        raise ValueError(f"{name} must be a positive number, not {raw!r}")
    return int(value * 1024 * 1024)


def quota_bytes() -> int:
    """``TARVIK_EXPORT_QUOTA_MB``: the workbook bytes one caller may keep, in MiB (default 512)."""
    return mebibytes_setting("TARVIK_EXPORT_QUOTA_MB", DEFAULT_QUOTA_MB)


def check_output_name(name: Any) -> str:
    """``name`` when it is a plain, printable, left-to-right workbook file name; else WorkbookError."""
    if not isinstance(name, str) or not name:
        raise WorkbookError("output_name must be a non-empty file name")
    if "/" in name or "\\" in name or name in (".", ".."):
        raise WorkbookError("output_name must be a plain file name, without folders")
    if not name.isprintable():
        raise WorkbookError("output_name must hold printable characters only")
    if any(unicodedata.bidirectional(char) in _RIGHT_TO_LEFT for char in name):
        raise WorkbookError("output_name must read left to right")
    if name.startswith(" "):
        raise WorkbookError("output_name must not start with a space")
    if len(name.encode("utf-8", "surrogatepass")) > MAX_NAME_BYTES:
        raise WorkbookError(f"output_name must be at most {MAX_NAME_BYTES} bytes in UTF-8")
    if not name.lower().endswith(".xlsx") or len(name) <= len(".xlsx"):
        raise WorkbookError("output_name must end in .xlsx")
    return name


def resource_uri(owner: str, name: str) -> str:
    return URI_PREFIX + owner + "/" + quote(name, safe="")


def parse_resource_uri(uri: str) -> tuple[str, str]:
    """(owner, name) of a workbook URI; WorkbookError for anything else."""
    if not uri.startswith(URI_PREFIX):
        raise WorkbookError("not a workbook URI")
    owner, slash, quoted = uri[len(URI_PREFIX) :].partition("/")
    if not slash or not owner or "/" in quoted:
        raise WorkbookError("not a workbook URI")
    return owner, check_output_name(unquote(quoted, errors="strict"))


@contextlib.contextmanager
def _opened(path: str, dir_fd: int | None = None, flags: int = _DIRECTORY_FLAGS) -> Iterator[int]:
    fd = os.open(path, flags, dir_fd=dir_fd)
    try:
        yield fd
    finally:
        os.close(fd)


def _regular_files(folder_fd: int) -> Iterator[tuple[str, int]]:
    """(name, size) of each regular file in the folder, links left alone."""
    with os.scandir(folder_fd) as entries:
        for entry in entries:
            with contextlib.suppress(OSError):
                info = entry.stat(follow_symlinks=False)
                if stat.S_ISREG(info.st_mode):
                    yield entry.name, info.st_size


class ExportFolder:
    """The export folder of one server (and of every replica that shares it)."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self._key: bytes | None = None
        self._key_lost_said = False

    def _open_root(self) -> int:
        # The folder the operator named may itself be a link; what lies inside it is never followed.
        try:
            self.root.mkdir(mode=0o700, parents=True, exist_ok=True)
            return os.open(self.root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as error:
            raise WorkbookError(f"the export folder cannot be opened: {error.strerror or error}") from None

    def _read_key(self, root_fd: int) -> bytes | None:
        try:
            with _opened(KEY_FILE, root_fd, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK) as fd:
                info = os.fstat(fd)
                if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid():
                    raise WorkbookError("the export folder's key file is not a file of the server's")
                if stat.S_IMODE(info.st_mode) & 0o077:
                    raise WorkbookError("the export folder's key file must be readable by the server's user alone")
                key = os.read(fd, 64)
        except FileNotFoundError:
            return None
        return key if len(key) == 32 else None

    def key(self, root_fd: int) -> bytes:
        """The folder's hashing key, made on first use; the first replica to link it in wins."""
        if self._key is not None:
            # Named anew, callers would lose their folders (or meet another's): refuse instead.
            if self._read_key(root_fd) != self._key:
                if not self._key_lost_said:
                    self._key_lost_said = True
                    print(
                        "tarvik mcp: the export folder's key file is missing or changed: exports are refused "
                        "until the server is restarted",
                        file=sys.stderr,
                        flush=True,
                    )
                raise WorkbookError("the export folder's key file is missing or changed: exports are refused")
            return self._key
        for _ in range(50):
            key = self._read_key(root_fd)
            if key is not None:
                self._key = key
                return key
            temp = f".tarvik-key-{secrets.token_hex(8)}"
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            fd = os.open(temp, flags, 0o600, dir_fd=root_fd)
            try:
                os.write(fd, secrets.token_bytes(32))
                os.fsync(fd)
            finally:
                os.close(fd)
            try:
                os.link(temp, KEY_FILE, src_dir_fd=root_fd, dst_dir_fd=root_fd, follow_symlinks=False)
            except FileExistsError:
                pass
            finally:
                os.unlink(temp, dir_fd=root_fd)
            time.sleep(0.01)
        raise WorkbookError("the export folder's key file cannot be read")

    def owner(self, session_id: str | None, root_fd: int | None = None) -> str:
        """The name of the caller's subfolder: a keyed hash of its session id, or ``local``."""
        if session_id is None:
            return LOCAL_OWNER
        if root_fd is None:
            fd = self._open_root()
            try:
                return self.owner(session_id, fd)
            finally:
                os.close(fd)
        digest = hmac.new(self.key(root_fd), session_id.encode("utf-8", "surrogatepass"), hashlib.sha256)
        return digest.hexdigest()[:32]

    @contextlib.contextmanager
    def _caller_folder(self, session_id: str | None, *, create: bool) -> Iterator[tuple[str, int]]:
        root_fd = self._open_root()
        try:
            owner = self.owner(session_id, root_fd)
            if owner == LOCAL_OWNER:
                yield owner, root_fd
                return
            if create:
                with contextlib.suppress(FileExistsError):
                    os.mkdir(owner, 0o700, dir_fd=root_fd)
            try:
                with _opened(owner, root_fd) as folder_fd:
                    yield owner, folder_fd
            except OSError as error:
                if error.errno in (errno.ELOOP, errno.ENOTDIR):
                    raise WorkbookError("the caller's export folder is not a folder") from None
                raise
        finally:
            os.close(root_fd)

    def write(
        self, session_id: str | None, name: str, produce: Callable[[Path], None], quota: int, total: int | None = None
    ) -> tuple[str, int]:
        """Write the workbook that ``produce(path)`` makes as ``name`` in the caller's folder.

        Returns (owner, size). Refuses, writing nothing, when the caller's workbooks would then
        exceed ``quota`` bytes, or the whole folder's ``total``."""
        from tarvik.mcp.quota import total_room

        check_output_name(name)
        with tempfile.TemporaryDirectory(prefix="tarvik-export-") as private:
            made = Path(private) / "workbook.xlsx"
            produce(made)
            with open(made, "rb") as source:
                size = os.fstat(source.fileno()).st_size
                with self._caller_folder(session_id, create=True) as (owner, folder_fd):
                    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
                    with _opened(LOCK_FILE, folder_fd, flags) as lock:
                        if not stat.S_ISREG(os.fstat(lock).st_mode):
                            raise WorkbookError("the caller's export folder holds something odd in place of its lock")
                        os.fchmod(lock, 0o600)
                        fcntl.flock(lock, fcntl.LOCK_EX)  # quota check and move, one writer at a time
                        with total_room(self, size, total) if total else contextlib.nullcontext():
                            self._place(folder_fd, source, name, size, quota)
        return owner, size

    @staticmethod
    def _place(folder_fd: int, source: Any, name: str, size: int, quota: int) -> None:
        used = sum(length for entry, length in _regular_files(folder_fd) if entry not in (name, LOCK_FILE, KEY_FILE))
        if used + size > quota:
            raise WorkbookError(
                f"the export quota of {quota // (1024 * 1024)} MiB would be exceeded "
                f"({used} bytes kept, {size} bytes new); remove old workbooks first"
            )
        temp = f".tarvik-{secrets.token_hex(8)}.part"
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        fd = os.open(temp, flags, 0o600, dir_fd=folder_fd)
        try:
            try:
                os.fchmod(fd, 0o600)
                with os.fdopen(os.dup(fd), "wb") as target:
                    shutil.copyfileobj(source, target, 1024 * 1024)
                    target.flush()
                    os.fsync(target.fileno())
            finally:
                os.close(fd)
            os.rename(temp, name, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temp, dir_fd=folder_fd)
            raise
        with contextlib.suppress(OSError):
            os.fsync(folder_fd)

    def read(self, session_id: str | None, owner: str, name: str) -> bytes:
        """The bytes of the caller's workbook ``name``; WorkbookError when it is another's or missing."""
        check_output_name(name)
        if owner != self.owner(session_id):
            raise WorkbookError("this workbook belongs to another caller")
        try:
            with self._caller_folder(session_id, create=False) as (_, folder_fd):
                with _opened(name, folder_fd, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK) as fd:
                    if not stat.S_ISREG(os.fstat(fd).st_mode):
                        raise WorkbookError(f"no workbook {name!r}")
                    with os.fdopen(os.dup(fd), "rb") as handle:
                        return handle.read()
        except FileNotFoundError:
            raise WorkbookError(f"no workbook {name!r}") from None
        except OSError as error:
            if error.errno == errno.ELOOP:
                raise WorkbookError(f"no workbook {name!r}") from None
            raise WorkbookError(f"workbook {name!r} cannot be read: {error.strerror or error}") from None

    def location(self, owner: str, name: str) -> Path:
        """Where the workbook lies on the server's disk (for local callers)."""
        return self.root / name if owner == LOCAL_OWNER else self.root / owner / name
