"""What every `tarvik` command shares: `--version`, usage errors in one line, a quiet stop when the
reader of standard output goes away, Ctrl-C, and the login prompt on a real terminal."""

from __future__ import annotations

import fcntl
import os
import select
import signal
import subprocess
import termios
import time
import tomllib
from pathlib import Path

import pytest

from tarvik.auth.store import CredentialStore
from tests.cli_auth.helpers import SESSION, assert_one_line_error, tarvik
from tests.support.tool_backend import PYTHON, login, subprocess_env

ROOT = Path(__file__).parents[2]


def test_version_is_the_package_version(home: Path) -> None:
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    done = tarvik(home, "--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, f"tarvik {version}\n", "")


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["--bogus"],
        ["auth"],
        ["auth", "nope"],
        ["auth", "login", "--expires-in", "soon"],
        ["auth", "status", "--jsn"],
        ["export"],
    ],
)
def test_usage_errors_are_one_line_with_status_2(home: Path, args: list[str]) -> None:
    done = tarvik(home, *args)
    assert_one_line_error(done, 2, "error:", "--help")
    assert done.stdout == ""


@pytest.mark.parametrize(
    ("stray", "shown"),
    [("\x1b]0;x\x07\x1b[2J", "unrecognized arguments: \\x1b]0;x\\x07\\x1b[2J"), ("k" * 20_000, "kkk…")],
    ids=["terminal-codes", "20-KB"],
)
def test_a_usage_error_shows_the_arguments_escaped_and_cut(home: Path, stray: str, shown: str) -> None:
    done = tarvik(home, "auth", "status", stray)
    assert_one_line_error(done, 2, "tarvik: error: ", shown, "(see tarvik --help)")
    assert "\x1b" not in done.stderr and len(done.stderr) < 500


@pytest.mark.parametrize(
    ("args", "stdin"),
    [
        (["auth", "status"], b""),
        (["auth", "status", "--json"], b""),
        (["auth", "refresh"], b""),
        (["auth", "login"], b"new-session"),
        (["auth", "logout"], b""),
        (["--version"], b""),
        (["--help"], b""),
        (["auth", "refresh", "--help"], b""),
    ],
)
def test_a_closed_standard_output_ends_every_command_quietly(home: Path, args: list[str], stdin: bytes) -> None:
    login(home, SESSION)
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader is gone before anything is written
    try:
        done = subprocess.run(
            [PYTHON, "-m", "tarvik", *args],
            input=stdin,
            stdout=write_end,
            stderr=subprocess.PIPE,
            env=subprocess_env(home),
            timeout=60,
            check=False,
        )
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (141, b"")


def as_at_a_terminal() -> None:
    """In the child (a new session): make standard input, the pty, the controlling terminal, and
    give Ctrl-C its default action, as a shell does for the command it runs in the foreground. A
    background job of a non-interactive shell inherits SIGINT ignored, and Python then installs
    no KeyboardInterrupt handler."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def read_until(master: int, needle: bytes, timeout: float = 30.0) -> bytes:
    seen = b""
    deadline = time.monotonic() + timeout
    while needle not in seen:
        ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            raise AssertionError(f"no {needle!r} on the terminal, got {seen!r}")
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the child closed the terminal
            chunk = b""
        if not chunk:
            break
        seen += chunk
    return seen


@pytest.mark.parametrize(
    ("keys", "status", "after"),
    [
        (SESSION.encode() + b"\r", 0, b"logged in"),
        (b"\x03", 130, b"tarvik auth login: interrupted"),  # Ctrl-C
        (b"\x04", 2, b"login cancelled"),  # Ctrl-D on an empty line
        ("caf\u00e9\r".encode(), 2, b"printable ASCII"),
    ],
)
def test_the_login_prompt_on_a_terminal(tmp_path: Path, keys: bytes, status: int, after: bytes) -> None:
    home = tmp_path  # no backend: no thread of this process runs while the child is forked
    master, slave = os.openpty()
    child = subprocess.Popen(
        [PYTHON, "-m", "tarvik", "auth", "login"],
        stdin=slave,
        stdout=slave,
        stderr=slave,
        env=subprocess_env(home, LANG="C.UTF-8"),
        start_new_session=True,
        preexec_fn=as_at_a_terminal,
    )
    os.close(slave)
    try:
        read_until(master, b"Session id: ")
        os.write(master, keys)
        shown = read_until(master, b"\n" + after)
        shown += read_until(master, b"\n", timeout=5)  # the rest of that line
        assert child.wait(30) == status
    finally:
        if child.poll() is None:
            child.kill()
        child.wait(30)
        os.close(master)
    assert SESSION.encode() not in shown and b"caf" not in shown  # the prompt does not echo
    assert b"Traceback" not in shown
    stored = CredentialStore(home).load()
    assert stored.get("session_id") == (SESSION if status == 0 else None)
