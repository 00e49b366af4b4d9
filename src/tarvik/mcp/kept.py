"""Backend responses kept on the server for their caller, and the age limit of everything in the
export folder.

A kept response lies in its caller's folder, beside the caller's workbooks, as
``.tarvik-response-<id>.json`` (0600): it counts against the same quota, and only its caller can
name it (``tarvik://responses/<owner>/<id>``, where ``<owner>`` is the caller's folder). It is
written as it arrives, into a temporary file created in that folder through the folder's
descriptor, and moved into place under the folder's lock once the quota check passes. The id
starts with the time it was made, so a handle past the age limit is told apart from an unknown one.

Workbooks of HTTP callers and kept responses older than ``TARVIK_MCP_KEEP_HOURS`` are removed; a
local caller's workbooks (stdio, in the export folder itself) are the user's own files and stay.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import re
import secrets
import stat
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any
from urllib.parse import quote

from tarvik.mcp import running
from tarvik.mcp.quota import total_room
from tarvik.mcp.workbooks import (
    LOCK_FILE,
    URI_PREFIX,
    XLSX_MIME,
    ExportFolder,
    WorkbookError,
    _opened,
    _regular_files,
    check_output_name,
    parse_resource_uri,
)

RESPONSE_PREFIX = "tarvik://responses/"
JSON_MIME = "application/json"
DEFAULT_INLINE_BYTES = 16 * 1024
DEFAULT_KEEP_HOURS = 24.0
DEFAULT_KEEP_MAX_MB = 256.0
_FILE_PREFIX = ".tarvik-response-"
_FILE_SUFFIX = ".json"
_PART_SUFFIX = ".part"
_ID = re.compile(r"[0-9a-f]{8}[0-9a-f]{16}")
_OWNER = re.compile(r"[0-9a-f]{32}")
_FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK


def inline_bytes() -> int:
    """``TARVIK_MCP_INLINE_BYTES``: a JSON body larger than this is kept rather than returned."""
    return int(running._positive_number("TARVIK_MCP_INLINE_BYTES", DEFAULT_INLINE_BYTES, integer=True))


def keep_seconds() -> float:
    """``TARVIK_MCP_KEEP_HOURS``, in seconds: how long kept responses and workbooks stay."""
    return running._positive_number("TARVIK_MCP_KEEP_HOURS", DEFAULT_KEEP_HOURS) * 3600


def keep_max_bytes() -> int:
    """``TARVIK_MCP_KEEP_MAX_MB``: the largest response kept, in MiB (the caller's quota bounds it too)."""
    return int(running._positive_number("TARVIK_MCP_KEEP_MAX_MB", DEFAULT_KEEP_MAX_MB) * 1024 * 1024)


def environment_settings() -> tuple[int, float, int]:
    """(inline bytes, keep seconds, kept bytes at most) from the environment; ValueError for a bad value."""
    return inline_bytes(), keep_seconds(), keep_max_bytes()


def file_name(response_id: str) -> str:
    return _FILE_PREFIX + response_id + _FILE_SUFFIX


def response_uri(owner: str, response_id: str) -> str:
    return RESPONSE_PREFIX + owner + "/" + response_id


def parse_response_uri(uri: Any) -> tuple[str, str]:
    """(owner, id) of a kept response's link; WorkbookError for anything else."""
    if not isinstance(uri, str) or not uri.startswith(RESPONSE_PREFIX):
        raise WorkbookError(f"source must be a kept response's link ({RESPONSE_PREFIX}<owner>/<id>)")
    owner, slash, response_id = uri[len(RESPONSE_PREFIX) :].partition("/")
    if not slash or not owner or "/" in owner or not _ID.fullmatch(response_id):
        raise WorkbookError(f"source must be a kept response's link ({RESPONSE_PREFIX}<owner>/<id>)")
    return owner, response_id


def _made_at(response_id: str) -> int:
    return int(response_id[:8], 16)


@dataclass
class StoredFile:
    """A file of the caller's as resources/list shows it."""

    uri: str
    name: str
    mime_type: str
    size: int
    modified: float


class KeptWriter:
    """A response being written into its caller's folder; :meth:`commit` moves it into place."""

    def __init__(
        self, store: KeptStore, session_id: str | None, quota: int, limit: int, total: int | None = None
    ) -> None:
        self._stack = contextlib.ExitStack()
        self._store = store
        self._total = total
        self.owner, self._folder_fd = self._stack.enter_context(store.folder._caller_folder(session_id, create=True))
        self._quota = quota
        self._limit = limit
        self._used = _used_bytes(self._folder_fd)
        self._room = min(limit, quota - self._used)
        self.size = 0
        self._part = f"{_FILE_PREFIX}{secrets.token_hex(8)}{_PART_SUFFIX}"
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        try:
            self._fd: int | None = os.open(self._part, flags, 0o600, dir_fd=self._folder_fd)
            os.fchmod(self._fd, 0o600)
        except BaseException:
            self._stack.close()
            raise

    def _refuse(self) -> WorkbookError:
        if self._room < self._limit:
            return WorkbookError(
                f"the export quota of {self._quota // (1024 * 1024)} MiB would be exceeded "
                f"({self._used} bytes kept); remove old workbooks or kept responses first (remove_file)"
            )
        return WorkbookError(f"the response exceeds {self._limit} bytes, the most kept (TARVIK_MCP_KEEP_MAX_MB)")

    def write(self, data: bytes) -> None:
        if self._fd is None:
            raise WorkbookError("the kept response is closed")
        if self.size + len(data) > self._room:
            raise self._refuse()
        view = memoryview(data)
        while view:
            view = view[os.write(self._fd, view) :]
        self.size += len(data)

    def commit(self) -> str:
        """Move the response into place; its id."""
        assert self._fd is not None
        os.fsync(self._fd)
        os.close(self._fd)
        self._fd = None
        with _opened(LOCK_FILE, self._folder_fd, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC) as lock:
            os.fchmod(lock, 0o600)
            fcntl.flock(lock, fcntl.LOCK_EX)
            used = _used_bytes(self._folder_fd, self._part)
            if used + self.size > self._quota:
                self._used, self._room = used, min(self._limit, self._quota - used)
                raise self._refuse()
            response_id = f"{int(time.time()):08x}{secrets.token_hex(8)}"
            # The part file is already in the folder, so the whole folder's usage counts it.
            with total_room(self._store.folder, 0, self._total) if self._total else contextlib.nullcontext():
                os.rename(self._part, file_name(response_id), src_dir_fd=self._folder_fd, dst_dir_fd=self._folder_fd)
        self._part = ""
        return response_id

    def close(self) -> None:
        """Drop what was written unless it was committed; idempotent."""
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        if self._part:
            with contextlib.suppress(OSError):
                os.unlink(self._part, dir_fd=self._folder_fd)
            self._part = ""
        self._stack.close()


def _used_bytes(folder_fd: int, *besides: str) -> int:
    return sum(size for name, size in _regular_files(folder_fd) if name != LOCK_FILE and name not in besides)


class KeptStore:
    """The kept responses of one export folder, and its age limit."""

    SWEEP_EVERY = 600.0

    def __init__(self, folder: ExportFolder, keep_for: float) -> None:
        self.folder = folder
        self.keep_for = keep_for
        self._swept_at = 0.0
        self._sweeping = threading.Lock()

    def writer(self, session_id: str | None, quota: int, limit: int, total: int | None = None) -> KeptWriter:
        return KeptWriter(self, session_id, quota, limit, total)

    def _check_owner(self, session_id: str | None, owner: str, what: str) -> None:
        if owner != self.folder.owner(session_id):
            raise WorkbookError(f"this {what} belongs to another caller")

    @contextlib.contextmanager
    def opened(self, session_id: str | None, uri: Any) -> Iterator[int]:
        """A descriptor of the caller's kept response ``uri``; WorkbookError for another caller's,
        an unknown or an expired one."""
        fd = self._open(session_id, uri)
        try:
            yield fd
        finally:
            os.close(fd)

    def _open(self, session_id: str | None, uri: Any) -> int:
        owner, response_id = parse_response_uri(uri)
        self._check_owner(session_id, owner, "kept response")
        if time.time() - _made_at(response_id) > self.keep_for:
            raise WorkbookError(
                f"kept response {response_id} has expired (kept for {self.keep_for / 3600:g} h, TARVIK_MCP_KEEP_HOURS)"
            )
        unknown = WorkbookError(f"no kept response {response_id}")
        failure: OSError | None = None
        try:
            with self.folder._caller_folder(session_id, create=False) as (_, folder_fd):
                try:  # the folder's own faults aside, which the folder helper reports
                    fd = os.open(file_name(response_id), _FILE_FLAGS, dir_fd=folder_fd)
                except OSError as error:
                    failure = error
        except FileNotFoundError:
            raise unknown from None
        if failure is not None:
            if isinstance(failure, FileNotFoundError) or failure.errno in (errno.ELOOP, errno.ENOTDIR):
                raise unknown from None
            raise WorkbookError(f"kept response {response_id} cannot be read: {failure.strerror or failure}") from None
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            raise unknown
        return fd

    def read(self, session_id: str | None, uri: str, cap: int) -> str:
        """The JSON text of a kept response of at most ``cap`` bytes."""
        with self.opened(session_id, uri) as fd:
            size = os.fstat(fd).st_size
            if size > cap:
                raise WorkbookError(
                    f"the kept response is {size} bytes, more than {cap} can be read at once: "
                    "export it with export_xlsx(source=...) instead"
                )
            with os.fdopen(os.dup(fd), "rb") as handle:
                return handle.read(cap + 1).decode("utf-8", errors="replace")

    def files(self, session_id: str | None) -> list[StoredFile]:
        """The caller's workbooks and kept responses, newest first."""
        found: list[StoredFile] = []
        try:
            with self.folder._caller_folder(session_id, create=False) as (owner, folder_fd):
                for name, size, modified in _entries(folder_fd):
                    response_id = name[len(_FILE_PREFIX) : -len(_FILE_SUFFIX)]
                    if name.startswith(_FILE_PREFIX) and _ID.fullmatch(response_id):
                        uri = response_uri(owner, response_id)
                        found.append(StoredFile(uri, f"response {response_id}", JSON_MIME, size, modified))
                    elif _is_workbook(name):
                        uri = URI_PREFIX + owner + "/" + quote(name, safe="")
                        found.append(StoredFile(uri, name, XLSX_MIME, size, modified))
        except (FileNotFoundError, WorkbookError):
            return []
        found.sort(key=lambda item: item.modified, reverse=True)
        return found

    def remove(self, session_id: str | None, uri: Any) -> int:
        """Remove the caller's workbook or kept response ``uri``; the bytes freed."""
        if isinstance(uri, str) and uri.startswith(RESPONSE_PREFIX):
            owner, response_id = parse_response_uri(uri)
            self._check_owner(session_id, owner, "kept response")
            name, missing = file_name(response_id), f"no kept response {response_id}"
        elif isinstance(uri, str) and uri.startswith(URI_PREFIX):
            owner, name = parse_resource_uri(uri)
            self._check_owner(session_id, owner, "workbook")
            missing = f"no workbook {name!r}"
        else:
            raise WorkbookError(f"uri must be a link this server gave: {URI_PREFIX}... or {RESPONSE_PREFIX}...")
        failure: OSError | None = None
        try:
            with self.folder._caller_folder(session_id, create=False) as (_, folder_fd):
                try:
                    info = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
                    if stat.S_ISREG(info.st_mode):
                        os.unlink(name, dir_fd=folder_fd)
                except OSError as error:
                    failure = error
        except FileNotFoundError:
            raise WorkbookError(missing) from None
        if isinstance(failure, FileNotFoundError):
            raise WorkbookError(missing) from None
        if failure is not None:
            raise WorkbookError(f"{uri} cannot be removed: {failure.strerror or failure}") from None
        if not stat.S_ISREG(info.st_mode):
            raise WorkbookError(missing)
        return info.st_size

    def sweep_due(self) -> bool:
        """Whether the last sweep of this process is long enough ago."""
        return not self._swept_at or time.monotonic() - self._swept_at >= min(self.SWEEP_EVERY, self.keep_for / 4)

    def sweep_if_due(self) -> int:
        """Sweep when it is due and no other sweep runs; the number of files removed."""
        now = time.monotonic()
        if not self.sweep_due():
            return 0
        if not self._sweeping.acquire(blocking=False):
            return 0
        try:
            self._swept_at = now
            return self.sweep()
        finally:
            self._sweeping.release()

    def sweep(self) -> int:
        """Remove kept responses, HTTP callers' workbooks and leftover temporary files older than
        the age limit; the number of files removed."""
        cutoff = time.time() - self.keep_for
        removed = 0
        try:  # a folder nobody has written to yet is not made here
            root_fd = os.open(self.folder.root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return 0
        try:
            removed += _sweep_folder(root_fd, cutoff, workbooks=False)
            with os.scandir(root_fd) as entries:
                owners = [entry.name for entry in entries if _OWNER.fullmatch(entry.name)]
            for owner in owners:
                with contextlib.suppress(OSError), _opened(owner, root_fd) as folder_fd:
                    removed += _sweep_folder(folder_fd, cutoff, workbooks=True)
        finally:
            os.close(root_fd)
        return removed


def _entries(folder_fd: int) -> list[tuple[str, int, float]]:
    """(name, size, modification time) of each regular file in the folder, links left alone."""
    found = []
    with os.scandir(folder_fd) as entries:
        for entry in entries:
            with contextlib.suppress(OSError):
                info = entry.stat(follow_symlinks=False)
                if stat.S_ISREG(info.st_mode):
                    found.append((entry.name, info.st_size, info.st_mtime))
    return found


def _is_workbook(name: str) -> bool:
    try:
        check_output_name(name)
    except WorkbookError:
        return False
    return True


def _sweep_folder(folder_fd: int, cutoff: float, *, workbooks: bool) -> int:
    removed = 0
    with os.scandir(folder_fd) as entries:
        names = [entry.name for entry in entries]
    for name in names:
        kept = name.startswith(_FILE_PREFIX) and (name.endswith(_FILE_SUFFIX) or name.endswith(_PART_SUFFIX))
        stale_part = name.startswith(".tarvik-") and name.endswith(_PART_SUFFIX)
        if not (kept or stale_part or (workbooks and _is_workbook(name))):
            continue
        with contextlib.suppress(OSError):
            info = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
            if stat.S_ISREG(info.st_mode) and info.st_mtime < cutoff:
                os.unlink(name, dir_fd=folder_fd)
                removed += 1
    return removed
