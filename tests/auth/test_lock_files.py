"""Lock files: opened without truncation, never through a symbolic link, never anything but a
regular file; the thread lock is released whatever the open does."""

from __future__ import annotations

import errno
import os
import stat
from pathlib import Path

import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.store import CredentialStore

from .conftest import TokenServer


@pytest.mark.parametrize("dangling", [False, True])
def test_a_symlink_at_the_lock_path_is_an_error_and_its_target_is_untouched(
    manager: jwtkeeper.TokenManager, store: CredentialStore, server: TokenServer, tmp_path: Path, dangling: bool
) -> None:
    target = tmp_path / "precious"
    if not dangling:
        target.write_bytes(b"do not empty me")
        target.chmod(0o644)
    link = store.base_dir / ".lock_erp-key"
    link.symlink_to(target)
    with pytest.raises(OSError) as info:
        manager.get_token("erp")
    assert info.value.errno == errno.ELOOP
    assert info.value.filename == str(link)
    if dangling:
        assert not target.exists()  # not created through the link
    else:
        assert target.read_bytes() == b"do not empty me"
        assert stat.S_IMODE(target.stat().st_mode) == 0o644
    assert link.is_symlink() and server.count() == 0
    assert not jwtkeeper._get_thread_lock("erp-key").locked()


def test_an_existing_lock_file_keeps_its_content_and_mode(
    manager: jwtkeeper.TokenManager, store: CredentialStore, server: TokenServer
) -> None:
    lock_file = store.base_dir / ".lock_erp-key"
    lock_file.write_bytes(b"left by someone")
    lock_file.chmod(0o640)
    assert manager.get_token("erp") == "erp-jwt-1"
    assert lock_file.read_bytes() == b"left by someone"
    assert stat.S_IMODE(lock_file.stat().st_mode) == 0o640


def test_a_new_lock_file_is_private_and_empty(
    manager: jwtkeeper.TokenManager, store: CredentialStore, server: TokenServer
) -> None:
    old = os.umask(0)
    try:
        manager.get_token("erp")
    finally:
        os.umask(old)
    lock_file = store.base_dir / ".lock_erp-key"
    assert stat.S_IMODE(lock_file.stat().st_mode) == 0o600 and lock_file.read_bytes() == b""


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_a_lock_path_that_is_no_regular_file_fails_without_waiting(
    manager: jwtkeeper.TokenManager, store: CredentialStore, server: TokenServer, kind: str
) -> None:
    path = store.base_dir / ".lock_erp-key"
    if kind == "fifo":
        os.mkfifo(path)  # opening it for writing would wait for a reader
    else:
        path.mkdir()
    with pytest.raises(OSError) as info:
        manager.get_token("erp")
    assert info.value.filename == str(path)
    assert server.count() == 0
    assert not jwtkeeper._get_thread_lock("erp-key").locked()
