"""Running ``tarvik`` as a process, and what every command's output must satisfy."""

from __future__ import annotations

import subprocess
from collections.abc import Callable
from pathlib import Path

from tests.support.tool_backend import PYTHON, subprocess_env

SESSION = "s3cr3t-session-id"


def tarvik(
    home: Path,
    *args: str,
    stdin: str | bytes | None = "",
    preexec: Callable[[], None] | None = None,
    **env: str,
) -> subprocess.CompletedProcess[str]:
    """``python -m tarvik ARGS`` with ``home`` as TARVIK_HOME; output decoded as UTF-8."""
    done = subprocess.run(
        [PYTHON, "-m", "tarvik", *args],
        input=stdin.encode() if isinstance(stdin, str) else stdin,
        capture_output=True,
        env=subprocess_env(home, **env),
        preexec_fn=preexec,
        timeout=60,
        check=False,
    )
    return subprocess.CompletedProcess(
        done.args, done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")
    )


def assert_one_line_error(done: subprocess.CompletedProcess[str], status: int, *needles: str) -> None:
    assert done.returncode == status, (done.stdout, done.stderr)
    assert len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert "Traceback" not in done.stderr
    for needle in needles:
        assert needle in done.stderr


def assert_no_secrets(done: subprocess.CompletedProcess[str]) -> None:
    for stream in (done.stdout, done.stderr):
        assert SESSION not in stream
        assert "jwt-" not in stream
