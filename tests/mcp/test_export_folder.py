"""The export folder the server trusts: refused at start when someone else could change it, FIFOs
planted where it opens files, and its key file going missing while it runs."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from tarvik.mcp.workbooks import KEY_FILE
from tests.support.tool_backend import PYTHON, subprocess_env

from .conftest import HttpServer, RecordingBackend, write_tokens
from .test_hostile_load import call_body, post

ROWS = '[{"keyword": "lamp", "searches": 1200}]'
OTHER_USER = 65534


def start(home: Path, exports: Path) -> subprocess.CompletedProcess[str]:
    write_tokens(home)
    return subprocess.run(
        [PYTHON, "-m", "tarvik", "mcp", "--transport", "http", "--port", "1"],
        env=subprocess_env(home, TARVIK_EXPORT_DIR=str(exports)),
        capture_output=True,
        text=True,
        timeout=30,
    )


def make_key(exports: Path, mode: int = 0o600) -> None:
    key = exports / KEY_FILE
    key.write_bytes(os.urandom(32))
    key.chmod(mode)


@pytest.mark.parametrize(
    ("setup", "said"),
    [
        (lambda folder: folder.chmod(0o777), "writable by group or others"),
        (lambda folder: folder.chmod(0o770), "writable by group or others"),
        (lambda folder: os.chown(folder, OTHER_USER, -1), "owned by the user"),
        (lambda folder: make_key(folder, 0o644), "mode 0600"),
        (lambda folder: make_key(folder, 0o660), "mode 0600"),
        (lambda folder: os.mkfifo(folder / KEY_FILE, 0o600), "not a regular file"),
        (lambda folder: (folder / KEY_FILE).symlink_to(folder / "elsewhere"), "not a regular file"),
    ],
)
def test_an_unsafe_folder_is_refused_at_start(home: Path, tmp_path: Path, setup: object, said: str) -> None:
    if "owned" in said and os.geteuid() != 0:
        pytest.skip("giving a folder to another user needs root")
    exports = tmp_path / "exports"
    exports.mkdir(mode=0o700)
    setup(exports)  # type: ignore[operator]
    done = start(home, exports)
    assert done.returncode == 2, done.stderr
    (line,) = done.stderr.strip().splitlines()
    assert said in line and str(exports) in line


def test_a_fifo_planted_as_key_file_does_not_hang_exports(
    home: Path, tmp_path: Path, backend: RecordingBackend
) -> None:
    exports = tmp_path / "exports"
    server = HttpServer(home, tmp_path / "server.log", TARVIK_EXPORT_DIR=str(exports))
    try:
        os.mkfifo(exports / KEY_FILE, 0o600)  # before the first export makes the key
        status, text = post(server, call_body(ROWS), **{"X-Tarvik-Session": "session-0000001"})
        assert status == 200 and b"key file" in text
    finally:
        server.close()


def test_a_key_file_gone_while_running_refuses_exports(home: Path, tmp_path: Path, backend: RecordingBackend) -> None:
    exports = tmp_path / "exports"
    server = HttpServer(home, tmp_path / "server.log", TARVIK_EXPORT_DIR=str(exports))
    try:
        assert b'"isError":false' in post(server, call_body(ROWS), **{"X-Tarvik-Session": "session-0000001"})[
            1
        ].replace(b" ", b"")
        owners = {entry.name for entry in exports.iterdir() if entry.is_dir()}
        (exports / KEY_FILE).unlink()
        for name in ("a.xlsx", "b.xlsx", "c.xlsx"):
            text = post(server, call_body(ROWS, name=name), **{"X-Tarvik-Session": "session-0000001"})[1]
            assert b"key file" in text and b'"isError":true' in text.replace(b" ", b"")
        # No folder was named anew, and no new key made.
        assert {entry.name for entry in exports.iterdir() if entry.is_dir()} == owners
        assert not (exports / KEY_FILE).exists()
    finally:
        log = server.close()
    assert len([line for line in log.splitlines() if "key file" in line]) == 1
