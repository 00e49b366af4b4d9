"""Credential store: the login session and the cached backend tokens, in one JSON file.

The file lives in the tool's home directory (``TARVIK_HOME``, default ``~/.tarvik``). Several
threads and several command-line processes use it at once, so

* every write replaces the whole file atomically (temporary file in the same directory, fsync,
  ``os.replace``): a reader sees either the old or the new record, never a torn one;
* every read-modify-write runs under a thread lock and an exclusive ``flock`` on a separate lock
  file, so concurrent saves for different systems never lose one another;
* files are created with mode 0600 and the directory with mode 0700 (they hold secrets);
* a corrupt file raises :class:`CredentialStoreError` and is never silently overwritten.
"""

from __future__ import annotations

import contextlib
import json
import os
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

FILE_NAME = "credentials.json"
LOCK_NAME = ".credentials.lock"


class CredentialStoreError(AuthError):
    """The credential file cannot be read as a credential record."""


def default_home() -> Path:
    """The tool's home directory: ``TARVIK_HOME`` when set, else ``~/.tarvik``."""
    home = os.environ.get("TARVIK_HOME")
    return Path(home).expanduser() if home else Path.home() / ".tarvik"


class CredentialStore:
    """Login session and cached tokens of the local user."""

    def __init__(self, base_dir: str | os.PathLike[str] | None = None) -> None:
        self._base_dir = Path(base_dir).expanduser() if base_dir is not None else default_home()
        self._thread_lock = threading.Lock()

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
        try:
            raw = self.path.read_bytes()
        except FileNotFoundError:
            return {}
        return self._decode(raw)

    def _decode(self, raw: bytes) -> dict[str, Any]:
        try:
            record = json.loads(raw)
        except (UnicodeDecodeError, ValueError) as error:
            raise CredentialStoreError(f"凭证文件已损坏，无法读取: {self.path} ({error})") from None
        if not isinstance(record, dict):
            raise CredentialStoreError(f"凭证文件已损坏，内容不是 JSON 对象: {self.path}")
        return record

    # -- writing -------------------------------------------------------------------------------

    def save_token(self, system_key: str, jwt: str | None, expires_in: float) -> None:
        """Record ``jwt`` for ``system_key``, expiring ``expires_in`` seconds from now."""
        expires_at = datetime.now(UTC) + timedelta(seconds=expires_in)
        with self._update() as record:
            tokens = record.get("tokens")
            if not isinstance(tokens, dict):
                tokens = record["tokens"] = {}
            tokens[system_key] = {"jwt": jwt, "expires_at": expires_at.isoformat()}

    def save_session(self, session_id: str, expires_at: datetime | str) -> None:
        """Record a login session (a date-time without offset is taken as UTC)."""
        if isinstance(expires_at, datetime):
            if expires_at.tzinfo is None:
                expires_at = expires_at.replace(tzinfo=UTC)
            expires_at = expires_at.isoformat()
        with self._update() as record:
            record["session_id"] = session_id
            record["session_expires_at"] = expires_at

    def clear(self) -> None:
        """Forget the session and every cached token (logout)."""
        with self._locked():
            with contextlib.suppress(FileNotFoundError):
                self.path.unlink()

    @contextlib.contextmanager
    def _update(self) -> Iterator[dict[str, Any]]:
        with self._locked():
            record = self.load()
            yield record
            self._write(record)

    @contextlib.contextmanager
    def _locked(self) -> Iterator[None]:
        base = self.base_dir
        with self._thread_lock:
            if fcntl is None:  # pragma: no cover - Windows
                yield
                return
            fd = os.open(base / LOCK_NAME, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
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
