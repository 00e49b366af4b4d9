"""One quota for all callers of a shared export folder.

* A caller's session gets workbook space only once a backend has accepted it: its first token
  request succeeded. :func:`record_acceptance` notes that with a marker in the caller's subfolder
  (so every replica sharing the folder knows it); whatever obtains a token for a session calls it.
* ``TARVIK_EXPORT_TOTAL_MB`` caps the bytes of every workbook in the export folder together, on
  top of each caller's own ``TARVIK_EXPORT_QUOTA_MB``.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import stat
from collections.abc import Iterator
from typing import TYPE_CHECKING

from tarvik.mcp.workbooks import ExportFolder, WorkbookError, mebibytes_setting

if TYPE_CHECKING:
    from tarvik.mcp.tools import Caller

ACCEPTED_FILE = ".tarvik-accepted"
TOTAL_LOCK_FILE = ".tarvik-export-total.lock"
DEFAULT_TOTAL_MB = 8192.0
_FILE_FLAGS = os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK


def total_bytes() -> int:
    """``TARVIK_EXPORT_TOTAL_MB``: the workbook bytes the whole export folder may hold, in MiB."""
    return mebibytes_setting("TARVIK_EXPORT_TOTAL_MB", DEFAULT_TOTAL_MB)


def record_acceptance(folder: ExportFolder, session_id: str) -> None:
    """Note that a backend accepted ``session_id`` (a token request for it succeeded)."""
    with folder._caller_folder(session_id, create=True) as (_, folder_fd):
        fd = os.open(ACCEPTED_FILE, os.O_WRONLY | os.O_CREAT | _FILE_FLAGS, 0o600, dir_fd=folder_fd)
        os.close(fd)


def is_accepted(folder: ExportFolder, session_id: str) -> bool:
    """True once a backend has accepted ``session_id``."""
    try:
        with folder._caller_folder(session_id, create=False) as (_, folder_fd):
            info = os.stat(ACCEPTED_FILE, dir_fd=folder_fd, follow_symlinks=False)
    except (FileNotFoundError, NotADirectoryError, WorkbookError):
        return False
    return stat.S_ISREG(info.st_mode)


def _usage(folder_fd: int, depth: int = 0) -> int:
    used = 0
    with os.scandir(folder_fd) as entries:
        for entry in entries:
            with contextlib.suppress(OSError):
                info = entry.stat(follow_symlinks=False)
                if stat.S_ISREG(info.st_mode):
                    used += info.st_size
                elif stat.S_ISDIR(info.st_mode) and depth == 0:
                    fd = os.open(
                        entry.name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder_fd
                    )
                    try:
                        used += _usage(fd, 1)
                    finally:
                        os.close(fd)
    return used


@contextlib.contextmanager
def total_room(folder: ExportFolder, size: int, total: int) -> Iterator[None]:
    """Holds the folder-wide lock while a workbook of ``size`` bytes is moved in; WorkbookError when
    the whole export folder would then hold more than ``total`` bytes."""
    root_fd = folder._open_root()
    try:
        lock = os.open(TOTAL_LOCK_FILE, os.O_RDWR | os.O_CREAT | _FILE_FLAGS, 0o600, dir_fd=root_fd)
        try:
            if not stat.S_ISREG(os.fstat(lock).st_mode):
                raise OSError(errno.EINVAL, "the export folder's lock is not a regular file")
            fcntl.flock(lock, fcntl.LOCK_EX)
            used = _usage(root_fd)
            if used + size > total:
                raise WorkbookError(
                    f"the export folder is full: {total // (1024 * 1024)} MiB for all callers "
                    "(TARVIK_EXPORT_TOTAL_MB); try again later"
                )
            yield
        finally:
            os.close(lock)
    finally:
        os.close(root_fd)


def accepted_first(folder: ExportFolder, caller: Caller) -> None:
    """Returns when the caller may be given workbook space: a local caller always; a session once a
    backend accepted it, asked now (a token request to the first system) when none has yet.
    Raises the token request's failure otherwise."""
    if not caller.session_id or is_accepted(folder, caller.session_id):
        return
    systems = caller.registry.list_all()
    if not systems:
        raise WorkbookError("no backend system is registered to accept this session")
    caller.token(systems[0]["alias"])
