"""Greenlet helpers: calls paused mid-way and resumed in an order no scope-bound per-thread state
can follow."""

import os
import subprocess
import sys
import textwrap
from collections.abc import Callable
from typing import Any

import greenlet  # type: ignore[import-untyped]

from tests.support import stack_shadow
from tests.support.paths import SRC
from tests.support.stack_shadow import stack_shadow_cleared_on_every_switch

# gevent's monkey-patching must come before anything else is imported: in a process of its own,
# which runs the shadow clearing from its file (child scripts import nothing from the tests).
GEVENT_PRELUDE = f"""
from gevent import monkey
monkey.patch_all()
import runpy
runpy.run_path({stack_shadow.__file__!r})["clear_stack_shadow_on_every_switch"]()
"""


def pause() -> None:
    """Hands control back to the greenlet that started this one (as gevent does in a network wait)."""
    parent = greenlet.getcurrent().parent
    assert parent is not None
    parent.switch()


def first_started_ends_first(first: Callable[[], Any], second: Callable[[], Any]) -> tuple[Any, Any]:
    """Starts `first`, lets it pause, starts `second`, lets it pause, then runs `first` to its end
    before `second` (each resumed at every pause). Answers both results (an exception is returned
    as the result)."""
    results: dict[str, Any] = {}

    def runner(key: str, call: Callable[[], Any]) -> greenlet.greenlet:
        def run() -> None:
            try:
                results[key] = call()
            except Exception as error:
                results[key] = error

        return greenlet.greenlet(run)

    a, b = runner("a", first), runner("b", second)
    with stack_shadow_cleared_on_every_switch():
        a.switch()
        b.switch()
        while not a.dead:
            a.switch()
        while not b.dead:
            b.switch()
    return results["a"], results["b"]


def run_under_gevent(script: str, *args: str) -> subprocess.CompletedProcess[str]:
    """Runs `script` in a child interpreter, after gevent's monkey-patching."""
    return subprocess.run(
        [sys.executable, "-c", GEVENT_PRELUDE + textwrap.dedent(script), *args],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, PYTHONPATH=str(SRC)),
    )
