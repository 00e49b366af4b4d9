"""The export folder a server trusts: its own user's, writable by no one else.

Another local user able to write into the folder could swap two callers' subfolders, or plant a
FIFO or a link where the server opens a file; so the server refuses to start on such a folder,
or on a key file that is not a regular file of its own readable by it alone.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Callable
from pathlib import Path

from tarvik.mcp.workbooks import KEY_FILE


class UnsafeExportFolder(Exception):
    """The export folder or its key file may be changed by someone else; the text says which."""


def _owned(path: Path, what: str, info: os.stat_result, is_kind: Callable[[int], bool], kind: str) -> None:
    """UnsafeExportFolder unless ``info`` (of ``path``) is a ``kind`` owned by the server's user."""
    if not is_kind(info.st_mode):
        raise UnsafeExportFolder(f"the {what} {path} is not a {kind}")
    if info.st_uid != os.geteuid():
        raise UnsafeExportFolder(f"the {what} {path} must be owned by the user running the server")


def check_export_folder(root: Path) -> None:
    """Creates ``root`` (0700) when missing; UnsafeExportFolder when it or its key file is unsafe."""
    try:
        root.mkdir(mode=0o700, parents=True, exist_ok=True)
        info = os.stat(root)  # the folder named may be a link; what lies inside never is
    except OSError as error:
        raise UnsafeExportFolder(f"the export folder {root} cannot be used: {error.strerror or error}") from None
    _owned(root, "export folder", info, stat.S_ISDIR, "folder")
    if info.st_mode & 0o022:
        raise UnsafeExportFolder(
            f"the export folder {root} must not be writable by group or others "
            f"(mode {stat.S_IMODE(info.st_mode):04o}; chmod 700 it)"
        )
    key = root / KEY_FILE
    try:
        info = os.lstat(key)
    except FileNotFoundError:
        return
    except OSError as error:
        raise UnsafeExportFolder(f"the key file {key} cannot be used: {error.strerror or error}") from None
    _owned(key, "key file", info, stat.S_ISREG, "regular file")
    if stat.S_IMODE(info.st_mode) & 0o077:
        raise UnsafeExportFolder(
            f"the key file {key} must have mode 0600, not {stat.S_IMODE(info.st_mode):04o} (chmod 600 it)"
        )
