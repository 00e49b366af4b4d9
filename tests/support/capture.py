"""Driving the response recorder's captures by hand."""

from typing import Any

SITE = "https://www.sellersprite.com"


def run_now(coroutine: Any) -> Any:
    """Drives a capture that never suspends to its end and returns its result."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the capture suspended")
