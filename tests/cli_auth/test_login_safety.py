"""A login is never lost and never mixed with another: a failed `login` keeps the previous record
byte for byte, and a token requested before a `logout` or a new `login` is never saved."""

from __future__ import annotations

import json
import os
import resource
import subprocess
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.exceptions import NotAuthenticatedError
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore
from tests.cli_auth.helpers import SESSION, assert_no_secrets, assert_one_line_error, tarvik
from tests.support.tool_backend import PYTHON, Backend, login, subprocess_env

WORKER = Path(__file__).parents[1] / "auth" / "worker.py"


def no_file_growth() -> None:
    """In the child: any write that would make a file larger fails with EFBIG (File too large)."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


@pytest.fixture
def logged_in_with_tokens(home: Path) -> bytes:
    login(home, SESSION)
    store = CredentialStore(home)
    store.save_token("erp-key", "jwt-old", 3600)
    return store.path.read_bytes()


@pytest.mark.parametrize(
    ("stdin", "limit", "status", "needle"),
    [
        (b"NEW-session\n", no_file_growth, 1, "File too large"),
        (b"bad\xff", None, 2, "printable ASCII"),
        (b"", None, 2, "no session id"),
    ],
)
def test_a_failed_login_keeps_the_previous_login_byte_for_byte(
    home: Path, logged_in_with_tokens: bytes, stdin: bytes, limit: Any, status: int, needle: str
) -> None:
    done = tarvik(home, "auth", "login", stdin=stdin, preexec=limit)
    assert_one_line_error(done, status, needle)
    assert_no_secrets(done)
    assert (home / "credentials.json").read_bytes() == logged_in_with_tokens
    assert not [name for name in os.listdir(home) if name.endswith(".tmp")]


def test_a_failed_logout_keeps_the_login(home: Path, logged_in_with_tokens: bytes) -> None:
    (home / ".credentials.lock").unlink()
    (home / ".credentials.lock").mkdir()  # the store's lock cannot be taken
    assert_one_line_error(tarvik(home, "auth", "logout"), 1, ".credentials.lock")
    assert (home / "credentials.json").read_bytes() == logged_in_with_tokens


def test_the_store_lock_file_is_never_reached_through_a_symbolic_link(tmp_path: Path, home: Path) -> None:
    target = tmp_path / "elsewhere"
    (home / ".credentials.lock").symlink_to(target)
    done = tarvik(home, "auth", "login", stdin=SESSION)
    assert_one_line_error(done, 1, ".credentials.lock")
    assert not target.exists() and not (home / "credentials.json").exists()


class HeldBackend(Backend):
    """Token requests for the system `slowtok` are answered only once `release` is set."""

    def __init__(self) -> None:
        super().__init__()
        self.arrived = threading.Event()
        self.release = threading.Event()

    def _answer(self, method: str, path: str, headers: dict[str, str], body: Any) -> tuple[int, Any, dict[str, str]]:
        if path.startswith("/slowtok/"):
            self.arrived.set()
            self.release.wait(30)
        return super()._answer(method, path, headers, body)


@pytest.fixture
def held() -> Iterator[HeldBackend]:
    served = HeldBackend()
    yield served
    served.release.set()
    served.close()


@pytest.fixture
def slow_home(tmp_path: Path, held: HeldBackend) -> Path:
    path = tmp_path / "slow-home"
    path.mkdir()
    systems = {
        alias: {"system_key": f"{alias}-key", "url": f"{held.url}/{alias}", "token_endpoint": "/token"}
        for alias in ("slowtok", "erp")
    }
    (path / "systems.json").write_text(json.dumps(systems))
    return path


def start_request(home: Path, how: str) -> subprocess.Popen[str]:
    """A process requesting a token for `slowtok`: `tarvik auth refresh slowtok`, or get_token (the
    path an MCP server takes) through the token manager."""
    if how == "refresh":
        args = [PYTHON, "-m", "tarvik", "auth", "refresh", "slowtok"]
    else:
        args = [PYTHON, str(WORKER), str(home), str(home / "systems.json"), "1", "0", "slowtok"]
    return subprocess.Popen(args, env=subprocess_env(home), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("how", ["refresh", "get_token"])
@pytest.mark.parametrize("change", ["logout", "login"])
def test_a_token_requested_before_logout_or_a_new_login_is_never_saved(
    slow_home: Path, held: HeldBackend, how: str, change: str
) -> None:
    login(slow_home, "session-A")
    requester = start_request(slow_home, how)
    try:
        assert held.arrived.wait(30), "the token request never reached the backend"
        if change == "logout":
            done = tarvik(slow_home, "auth", "logout")
        else:
            done = tarvik(slow_home, "auth", "login", stdin="session-B")
        assert done.returncode == 0, done.stderr
    finally:
        held.release.set()
        out, err = requester.communicate(timeout=60)

    if how == "refresh":
        assert requester.returncode == 1, (out, err)
        assert len(err.strip().splitlines()) == 1 and "未保存" in err
    else:
        [outcome] = json.loads(out)
        assert "token" not in outcome and "未保存" in outcome["error"]

    record = CredentialStore(slow_home).load()
    assert not record.get("tokens"), record
    assert record.get("session_id") == (None if change == "logout" else "session-B")
    manager = jwtkeeper.TokenManager(CredentialStore(slow_home), SystemRegistry.from_file(slow_home / "systems.json"))
    assert manager.check_token("slowtok") == {"valid": False, "expires_in": 0}
    if change == "logout":
        with pytest.raises(NotAuthenticatedError):
            manager.get_token("slowtok")
    else:
        # B's next request is made, and saved, with B's own session.
        held.seen.clear()
        assert str(manager.get_token("slowtok")).startswith("jwt-slowtok-session-B-")
        assert [seen.body for seen in held.requests(tokens=True)] == [{"session_id": "session-B"}]


def test_a_token_requested_with_a_session_entered_again_is_kept(slow_home: Path, held: HeldBackend) -> None:
    login(slow_home, "session-A")
    requester = start_request(slow_home, "refresh")
    try:
        assert held.arrived.wait(30)
        assert tarvik(slow_home, "auth", "login", stdin="session-A").returncode == 0
    finally:
        held.release.set()
        out, err = requester.communicate(timeout=60)
    assert requester.returncode == 0, err
    tokens = CredentialStore(slow_home).load()["tokens"]
    assert list(tokens) == ["slowtok-key"] and "-session-A-" in tokens["slowtok-key"]["jwt"]
