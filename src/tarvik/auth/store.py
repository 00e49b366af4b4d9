"""Credential store: the login session and the cached backend tokens, in one JSON file.

The file lives in the tool's home directory (``TARVIK_HOME``, default ``~/.tarvik``). Several
threads and several command-line processes use it at once, so

* every write replaces the whole file atomically (temporary file in the same directory, fsync,
  ``os.replace``): a reader sees either the old or the new record, never a torn one;
* every read-modify-write runs under a thread lock and an exclusive ``flock`` on a separate lock
  file (never reached through a symbolic link), so concurrent saves for different systems never
  lose one another;
* a token is saved only while the login it was requested with is still the stored one: a token
  requested before a ``logout`` or a new ``login`` is dropped, never attached to the next login;
* files are created with mode 0600 and the directory with mode 0700 (they hold secrets);
* a corrupt file raises :class:`CredentialStoreError` and is never silently overwritten.
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import stat
import tempfile
import threading
from collections.abc import Iterator
from datetime import UTC, datetime, timedelta
from pathlib import Path
from typing import Any

try:
    import fcntl
except ImportError:  # pragma: no cover - Windows has no flock
    fcntl = None  # type: ignore[assignment]

from tarvik.auth.exceptions import AuthError
from tarvik.auth.files import read_regular_file

FILE_NAME = "credentials.json"
LOCK_NAME = ".credentials.lock"


class CredentialStoreError(AuthError):
    """The credential file cannot be read as a credential record."""


class LoginChangedError(AuthError):
    """The login changed (logout, or a new login) while a token was being requested with it."""


def default_home() -> Path:
    """The tool's home directory: ``TARVIK_HOME`` when set, else ``~/.tarvik``."""
    home = os.environ.get("TARVIK_HOME")
    return Path(home).expanduser() if home else Path.home() / ".tarvik"


class CredentialStore:
    """Login session and cached tokens of the local user."""

    def __init__(self, base_dir: str | os.PathLike[str] | None = None) -> None:
        self._base_dir = Path(base_dir).expanduser() if base_dir is not None else default_home()
        self._thread_lock = threading.Lock()
        # Per thread: the session id of the record this thread loaded last. A token request reads
        # the session (one load) and then saves the token on the same thread, so this is the
        # session the token was requested with.
        self._loaded = threading.local()

    @property
    def base_dir(self) -> Path:
        """The store's directory, created (mode 0700) when first needed."""
        self._base_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        return self._base_dir

    @property
    def path(self) -> Path:
        return self._base_dir / FILE_NAME

    # -- reading -------------------------------------------------------------------------------

    def load(self) -> dict[str, Any]:
        """The current record; an empty dict when nothing is stored yet."""
        record = self._read()
        self._loaded.session_id = record.get("session_id") or None
        return record

    def load_checked(self) -> dict[str, Any]:
        """The current record, refused with :class:`CredentialStoreError` when a field the token
        manager reads has the wrong kind or an unreadable date-time."""
        record = self.load()
        problem = _record_problem(record)
        if problem is not None:
            raise CredentialStoreError(f"凭证文件已损坏: {self.path}: {problem}")
        return record

    def _read(self) -> dict[str, Any]:
        try:
            raw = read_regular_file(self.path)
        except FileNotFoundError:
            return {}
        except OSError as error:
            raise CredentialStoreError(f"凭证文件无法读取: {self.path}: {error.strerror or error}") from None
        return self._decode(raw)

    def _decode(self, raw: bytes) -> dict[str, Any]:
        try:
            record = json.loads(raw)
        except (ValueError, RecursionError) as error:  # UnicodeDecodeError is a ValueError
            raise CredentialStoreError(f"凭证文件已损坏，无法读取: {self.path} ({error})") from None
        if not isinstance(record, dict):
            raise CredentialStoreError(f"凭证文件已损坏，内容不是 JSON 对象: {self.path}")
        return record

    # -- writing -------------------------------------------------------------------------------

    def save_token(self, system_key: str, jwt: str | None, expires_in: float) -> None:
        """Record ``jwt`` for ``system_key``, expiring ``expires_in`` seconds from now.

        When this thread loaded a logged-in record before (the token manager reads the session it
        requests the token with), the token is saved only if that session is still the stored
        one; otherwise :class:`LoginChangedError` and the store stays as it is."""
        requested_with = getattr(self._loaded, "session_id", None)
        expires_at = datetime.now(UTC) + timedelta(seconds=expires_in)
        with self._update() as record:
            if requested_with is not None and record.get("session_id") != requested_with:
                raise LoginChangedError("登录已在获取令牌期间变更（已退出或重新登录），令牌未保存")
            tokens = record.get("tokens")
            if not isinstance(tokens, dict):
                tokens = record["tokens"] = {}
            tokens[system_key] = {"jwt": jwt, "expires_at": expires_at.isoformat()}

    def save_session(self, session_id: str, expires_at: datetime | str) -> None:
        """Record a login session in the current record, keeping its tokens (a date-time without
        offset is taken as UTC)."""
        with self._update() as record:
            record["session_id"] = session_id
            record["session_expires_at"] = _iso(expires_at)

    def replace_login(self, session_id: str, expires_at: datetime | str) -> None:
        """Start a new login: the whole record is replaced, in one atomic write, by the session
        alone (the previous login's tokens go). On any failure the previous record stays as it
        was, byte for byte."""
        with self._locked():
            self._write({"session_id": session_id, "session_expires_at": _iso(expires_at)})

    def clear(self) -> None:
        """Forget the session and every cached token (logout)."""
        with self._locked():
            with contextlib.suppress(FileNotFoundError):
                self.path.unlink()

    @contextlib.contextmanager
    def _update(self) -> Iterator[dict[str, Any]]:
        with self._locked():
            record = self._read()
            yield record
            self._write(record)

    @contextlib.contextmanager
    def _locked(self) -> Iterator[None]:
        base = self.base_dir
        with self._thread_lock:
            if fcntl is None:  # pragma: no cover - Windows
                yield
                return
            fd = _open_lock_file(base / LOCK_NAME)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                try:
                    yield
                finally:
                    fcntl.flock(fd, fcntl.LOCK_UN)
            finally:
                os.close(fd)

    def _write(self, record: dict[str, Any]) -> None:
        data = json.dumps(record, ensure_ascii=False, indent=2).encode("utf-8")
        fd, temp = tempfile.mkstemp(prefix=".credentials.", suffix=".tmp", dir=self._base_dir)
        try:
            with os.fdopen(fd, "wb") as handle:
                handle.write(data)
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(temp, self.path)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temp)
            raise
        _fsync_directory(self._base_dir)


def _open_lock_file(path: Path) -> int:
    """The lock file, created 0600 when missing. A symbolic link planted at its path fails with
    ELOOP (the file it points to is neither created nor touched); O_NONBLOCK keeps a FIFO there
    from stalling the open, and anything but a regular file is refused."""
    flags = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK
    fd = os.open(path, flags, 0o600)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "the lock file is not a regular file", str(path))
    except BaseException:
        os.close(fd)
        raise
    return fd


def _iso(moment: datetime | str) -> str:
    if isinstance(moment, str):
        return moment
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=UTC)
    return moment.isoformat()


def read_iso(text: str) -> datetime:
    """An ISO-8601 date-time; without an offset it is taken as UTC. ValueError when unreadable."""
    moment = datetime.fromisoformat(text)
    return moment if moment.tzinfo is not None else moment.replace(tzinfo=UTC)


def _record_problem(record: dict[str, Any]) -> str | None:
    """What is wrong with a record's fields, or None when the token manager can read them all."""
    session_id = record.get("session_id")
    if session_id and not isinstance(session_id, str):
        return "session_id 不是字符串"
    if session_id:
        expires = record.get("session_expires_at")
        if not isinstance(expires, str):
            return "缺少 session_expires_at 或其不是字符串"
        try:
            read_iso(expires)
        except ValueError:
            return "session_expires_at 不是有效的日期时间"
    tokens = record.get("tokens")
    if tokens is None:
        return None
    if not isinstance(tokens, dict):
        return "tokens 不是 JSON 对象"
    for system_key, token in tokens.items():
        if not token:
            continue
        if not isinstance(token, dict):
            return f"tokens.{system_key} 不是 JSON 对象"
        if "expires_at" in token and not isinstance(token["expires_at"], str):
            return f"tokens.{system_key}.expires_at 不是字符串"
        if token.get("jwt") is not None and not isinstance(token["jwt"], str):
            return f"tokens.{system_key}.jwt 不是字符串"
    return None


def _fsync_directory(directory: Path) -> None:
    try:
        fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:  # pragma: no cover - platforms without directory handles
        return
    try:
        os.fsync(fd)
    except OSError:  # pragma: no cover
        pass
    finally:
        os.close(fd)
