"""Credential and systems files that are FIFOs, devices, huge or of the wrong shape, and a token
request that must end at TARVIK_BACKEND_TIMEOUT."""

from __future__ import annotations

import json
import os
import socket
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from tests.cli_auth.helpers import assert_one_line_error, tarvik
from tests.support.tool_backend import login


def fifo(path: Path) -> None:
    os.mkfifo(path, 0o600)


def huge(path: Path) -> None:
    with path.open("wb") as handle:
        handle.write(b"[" + b" " * (8 * 1024 * 1024) + b"]")


@pytest.mark.parametrize("make", [fifo, huge], ids=["fifo", "huge"])
@pytest.mark.parametrize("command", [("auth", "status"), ("mcp", "--transport", "http", "--port", "1")])
def test_a_credentials_file_that_is_no_plain_file(
    tmp_path: Path, make: Callable[[Path], None], command: tuple[str, ...]
) -> None:
    home = tmp_path / "home"
    home.mkdir()
    (home / "mcp-tokens").write_text("token-0123456789\n")
    (home / "mcp-tokens").chmod(0o600)
    make(home / "credentials.json")
    if command[0] == "mcp":
        # The server reads the store only when a caller uses its own login: the systems file stands in.
        os.unlink(home / "credentials.json")
        make(home / "systems.json")
        done = tarvik(home, *command)
        assert_one_line_error(done, 2, str(home / "systems.json"))
        return
    done = tarvik(home, *command)
    assert_one_line_error(done, 2, str(home / "credentials.json"))


@pytest.mark.parametrize("systems", ["/dev/zero", "fifo", "huge"])
def test_a_systems_file_that_is_no_plain_file(tmp_path: Path, systems: str) -> None:
    home = tmp_path / "home"
    home.mkdir()
    path = Path(systems)
    if systems == "fifo":
        path = tmp_path / "systems.json"
        fifo(path)
    elif systems == "huge":
        path = tmp_path / "systems.json"
        huge(path)
    done = tarvik(home, "auth", "status", TARVIK_SYSTEMS=str(path))
    assert_one_line_error(done, 2, str(path))


@pytest.mark.parametrize("tokens", [[], ["a"], "text", 0, False])
def test_tokens_of_the_wrong_kind_name_the_file(tmp_path: Path, tokens: object) -> None:
    home = tmp_path / "home"
    home.mkdir()
    record = {"session_id": "abc", "session_expires_at": "2099-01-01T00:00:00+00:00", "tokens": tokens}
    (home / "credentials.json").write_text(json.dumps(record))
    for command in ("status", "refresh"):
        done = tarvik(home, "auth", command)
        assert_one_line_error(done, 2, str(home / "credentials.json"), "tokens")


@pytest.fixture
def silent_backend() -> Iterator[str]:
    """A system that takes connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"


def test_a_token_request_ends_at_the_backend_timeout(tmp_path: Path, silent_backend: str) -> None:
    home = tmp_path / "home"
    home.mkdir()
    record = {"system_key": "quiet", "url": silent_backend, "token_endpoint": "/token"}
    (home / "systems.json").write_text(json.dumps({"quiet": record}))
    login(home)
    started = time.monotonic()
    done = tarvik(home, "auth", "refresh", "quiet", TARVIK_BACKEND_TIMEOUT="1")
    elapsed = time.monotonic() - started
    assert done.returncode != 0 and "quiet" in done.stdout + done.stderr
    # The request gave up after one second, not the ten it takes without the setting.
    assert elapsed < 8, elapsed
