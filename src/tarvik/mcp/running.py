"""How tool calls run: a cap on the calls in flight, and blocking work on its own thread under a
deadline.

Blocking work (a token request, a workbook export) runs on a thread of its own, not on a shared
pool, so slow calls never hold up other callers. When its deadline passes, the call returns a
tool error at once and the thread is interrupted: the interruption is raised in it at the next
Python instruction it runs (for a request stuck in a read, when that read returns). The call's
place under the cap is given back when the thread has ended.
"""

from __future__ import annotations

import contextvars
import ctypes
import math
import os
import threading
from collections.abc import Callable
from typing import Any, TypeVar

import anyio
import anyio.from_thread
import anyio.lowlevel

from tarvik.mcp.context import set_call_deadline

T = TypeVar("T")

DEFAULT_BACKEND_TIMEOUT = 60.0
DEFAULT_MAX_CALLS = 100
DEFAULT_EXPORT_TIMEOUT = 300.0


class DeadlineExceeded(Exception):
    """Raised in a worker thread whose call has run out of time."""


class Busy(Exception):
    """The server is at its cap of tool calls in flight."""


def _positive_number(name: str, default: float, *, integer: bool = False) -> float:
    raw = os.environ.get(name, "").strip()
    if not raw:
        return default
    try:
        value = int(raw) if integer else float(raw)
    except ValueError:
        raise ValueError(f"{name} must be a positive {'whole ' if integer else ''}number, not {raw!r}") from None
    if not value > 0 or not math.isfinite(value):
        raise ValueError(f"{name} must be a positive {'whole ' if integer else ''}number, not {raw!r}")
    return value


def backend_timeout() -> float:
    """``TARVIK_BACKEND_TIMEOUT``: seconds a backend call or token request may take in all."""
    return _positive_number("TARVIK_BACKEND_TIMEOUT", DEFAULT_BACKEND_TIMEOUT)


def export_timeout() -> float:
    """``TARVIK_MCP_EXPORT_TIMEOUT``: seconds an export may take."""
    return _positive_number("TARVIK_MCP_EXPORT_TIMEOUT", DEFAULT_EXPORT_TIMEOUT)


def max_calls() -> int:
    """``TARVIK_MCP_MAX_CALLS``: tool calls in flight at most."""
    return int(_positive_number("TARVIK_MCP_MAX_CALLS", DEFAULT_MAX_CALLS, integer=True))


_set_async_exc = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_ulong, ctypes.py_object)(
    ("PyThreadState_SetAsyncExc", ctypes.pythonapi)
)
_clear_async_exc = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p)(
    ("PyThreadState_SetAsyncExc", ctypes.pythonapi)
)


class CallSlots:
    """The cap on tool calls in flight: :meth:`take` fails with :class:`Busy` at the cap."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self._in_flight = 0
        self._lock = threading.Lock()

    @property
    def in_flight(self) -> int:
        return self._in_flight

    def take(self) -> Slot:
        with self._lock:
            if self._in_flight >= self.limit:
                raise Busy(f"busy: {self.limit} tool calls are in flight; try again shortly")
            self._in_flight += 1
        return Slot(self)

    def _give_back(self) -> None:
        with self._lock:
            self._in_flight -= 1


class Slot:
    """One call's place under the cap; held by the call and by each thread working for it."""

    def __init__(self, slots: CallSlots) -> None:
        self._slots = slots
        self._holders = 1
        self._lock = threading.Lock()

    def hold(self) -> None:
        with self._lock:
            self._holders += 1

    def release(self) -> None:
        with self._lock:
            self._holders -= 1
            last = self._holders == 0
        if last:
            self._slots._give_back()


class _Worker:
    """The state shared by a worker thread and the call waiting for it."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.working = True
        self.abandoned = False
        self.ident: int | None = None

    def interrupt(self) -> None:
        with self.lock:
            self.abandoned = True
            if self.working and self.ident is not None:
                _set_async_exc(self.ident, DeadlineExceeded)

    def stop_working(self) -> bool:
        """Mark the work done, drop an interruption not yet raised; True when the call still waits."""
        with self.lock:
            self.working = False
            if self.ident is not None:
                _clear_async_exc(self.ident, None)
            return not self.abandoned


async def run_blocking(
    work: Callable[[], T], slot: Slot, deadline: float | None, setting: str = "TARVIK_BACKEND_TIMEOUT"
) -> T:
    """The result of ``work()`` run on a new thread, within ``deadline`` seconds (None: no limit).

    Raises :class:`DeadlineExceeded` when the deadline passes first, and then interrupts the
    thread; ``work`` sees the caller's context variables."""
    worker = _Worker()
    finished = anyio.Event()
    outcome: list[Any] = []
    token = anyio.lowlevel.current_token()
    context = contextvars.copy_context()
    if deadline is not None:
        context.run(set_call_deadline, deadline)

    def notify() -> None:
        try:
            anyio.from_thread.run_sync(finished.set, token=token)
        except Exception:  # the event loop has gone: nobody waits
            pass

    def body() -> None:
        try:
            try:
                outcome.append((True, context.run(work)))
            except BaseException as error:
                outcome.append((False, error))
            waited = worker.stop_working()
        except DeadlineExceeded:  # raised after the work ended, before the interruption was dropped
            waited = worker.stop_working()
        try:
            if waited:
                notify()
        finally:
            slot.release()

    slot.hold()
    thread = threading.Thread(target=body, name="tarvik-mcp-call", daemon=True)
    try:
        thread.start()
    except BaseException:
        slot.release()
        raise
    with worker.lock:
        worker.ident = thread.ident
    try:
        with anyio.fail_after(deadline):
            await finished.wait()
    except TimeoutError:
        worker.interrupt()
        raise DeadlineExceeded(f"no answer within {deadline:g} s ({setting})") from None
    except BaseException:
        # Cancelled (the client went away): a call without a deadline is left to finish.
        if deadline is not None:
            worker.interrupt()
        raise
    ok, value = outcome.pop()
    if ok:
        return value  # type: ignore[no-any-return]
    try:
        raise value
    finally:
        del value  # no cycle through this frame: the failure's frames (and what they hold) go with it
