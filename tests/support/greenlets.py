"""Greenlet helpers: calls paused mid-way and resumed in an order no scope-bound per-thread state
can follow."""

from collections.abc import Callable
from typing import Any

import greenlet  # type: ignore[import-untyped]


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
    a.switch()
    b.switch()
    while not a.dead:
        a.switch()
    while not b.dead:
        b.switch()
    return results["a"], results["b"]
