"""Revoking and adding bearer tokens while the server runs, and what the tokens file may hold."""

from __future__ import annotations

import os
import signal
import time
from pathlib import Path

import pytest

from tarvik.mcp import access

from .conftest import HttpServer, RecordingBackend
from .test_hostile_load import call_body, post


def replace_tokens(path: Path, text: str, mode: int = 0o600) -> None:
    temp = path.with_name("tokens.new")
    temp.write_text(text)
    temp.chmod(mode)
    os.replace(temp, path)


def status_with(server: HttpServer, token: str) -> int:
    return post(server, call_body('[{"keyword": "a"}]'), Authorization=f"Bearer {token}")[0]


def eventually(check: object, within: float = 2.5) -> bool:
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if check():  # type: ignore[operator]
            return True
        time.sleep(0.1)
    return False


def test_tokens_are_revoked_and_added_without_a_restart(home: Path, tmp_path: Path, backend: RecordingBackend) -> None:
    path = home / "mcp-tokens"
    path.write_text("old-token-0123456789\n")
    path.chmod(0o600)
    server = HttpServer(home, tmp_path / "server.log")
    try:
        assert status_with(server, "old-token-0123456789") == 200
        assert status_with(server, "new-token-0123456789") == 401
        replace_tokens(path, "new-token-0123456789\n")
        assert eventually(lambda: status_with(server, "old-token-0123456789") == 401)
        assert status_with(server, "new-token-0123456789") == 200
        # A broken file (readable by others) keeps the last good tokens, with one line said.
        replace_tokens(path, "third-token-0123456789\n", 0o644)
        time.sleep(2.5)
        for _ in range(5):
            assert status_with(server, "new-token-0123456789") == 200
        # SIGHUP reloads at once, and does not stop the server.
        path.chmod(0o600)
        server.process.send_signal(signal.SIGHUP)
        assert eventually(lambda: status_with(server, "third-token-0123456789") == 200, 1.0)
        assert server.process.poll() is None
    finally:
        log = server.close()
    kept = [line for line in log.splitlines() if "keeping the previous tokens" in line]
    assert len(kept) == 1 and "0644" in kept[0]
    assert "token-0123456789" not in log


@pytest.mark.parametrize(
    "content",
    [
        "caf\u00e9-token-0123\n",  # not ASCII
        "first-token-0123\u2028second-token-0123\n",  # one line, not two
        "first-token-0123\x85second-token-0123\n",
        "token with-space\n",
    ],
)
def test_tokens_are_printable_ascii(tmp_path: Path, content: str) -> None:
    path = tmp_path / "tokens"
    path.write_text(content, encoding="utf-8")
    path.chmod(0o600)
    with pytest.raises(access.AccessConfigError, match="printable ASCII"):
        access.load_tokens(path)


def test_tokens_one_per_newline_ended_line(tmp_path: Path) -> None:
    path = tmp_path / "tokens"
    path.write_bytes(b"# comment\r\nfirst-0123\r\n\n  second-0123\t\nthird-0123")
    path.chmod(0o600)
    assert access.load_tokens(path) == (["first-0123", "second-0123", "third-0123"], False)


def test_a_new_tokens_file_appears_whole(tmp_path: Path) -> None:
    path = tmp_path / "home" / "mcp-tokens"
    tokens, created = access.load_tokens(path)
    assert created and len(tokens) == 1
    assert [entry.name for entry in path.parent.iterdir()] == ["mcp-tokens"]
    # A second replica finds it and reads the same token.
    assert access.load_tokens(path) == (tokens, False)
    # Made while another replica made it: the other's file stands, nothing half-written is left.
    os.unlink(path)
    path.write_text("theirs-0123456789\n")
    path.chmod(0o600)
    with pytest.raises(FileExistsError):
        access._create_tokens_file(path)
    assert access.load_tokens(path) == (["theirs-0123456789"], False)
    assert [entry.name for entry in path.parent.iterdir()] == ["mcp-tokens"]


def test_the_tokens_file_is_not_there_until_written(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # A replica starting meanwhile must find no file, rather than an empty one.
    path = tmp_path / "mcp-tokens"
    there_while_writing: list[bool] = []
    write = os.write

    def watched_write(fd: int, data: bytes) -> int:
        there_while_writing.append(path.exists())
        return write(fd, data)

    monkeypatch.setattr(os, "write", watched_write)
    access.load_tokens(path)
    assert there_while_writing == [False]
