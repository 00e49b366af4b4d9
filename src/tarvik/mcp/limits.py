"""What bounds the HTTP server under load: connections, request bodies and the memory parsing them.

* Connections: at most :func:`max_connections` are open at once (fewer when the descriptor limit is
  low). A new connection at that cap closes the oldest one that is not serving a request; when
  every one is, the new one is closed. A connection whose request headers do not arrive within
  ``HEADER_TIMEOUT`` seconds is closed, and so is a keep-alive one idle for ``IDLE_TIMEOUT``.
* Bodies of ``POST /mcp``: at most ``TARVIK_MCP_MAX_BODY`` bytes (413), arriving within
  ``BODY_TIMEOUT`` seconds (408). Before a body is read, the request takes its size from a byte
  budget shared by all requests and holds it until its answer is sent. A body holding more than
  ``MAX_CONTAINERS`` objects and lists is refused (413) before anything parses it, and a large one
  is parsed and worked on only while no other large one is: parsing costs a hundred times the
  body's bytes, and stalls every other request while it runs.
* ``GET /mcp`` is 405: the server is stateless and answers every call in its JSON response.
* A caller that hangs up before its answer has its call cancelled.

Lines about refused connections are logged at most once a second.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import resource
import sys
import threading
import time
from collections.abc import AsyncIterator, Awaitable, Callable, MutableMapping
from typing import Any

import anyio
from uvicorn.protocols.http.h11_impl import H11Protocol

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
App = Callable[[Scope, Receive, Send], Awaitable[None]]

DEFAULT_MAX_BODY = 4 * 1024 * 1024
DEFAULT_MAX_CONNECTIONS = 1000
HEADER_TIMEOUT = 5.0
BODY_TIMEOUT = 15.0
IDLE_TIMEOUT = 5
BUDGET_WAIT = 30.0
# Bodies being read and worked on hold at most this many maximal bodies' bytes at once.
BUDGET_BODIES = 4
# Parsing an object or list costs the server a hundred times the bytes it took in the body, and
# stalls the event loop for as long: a body holding more than LIGHT_CONTAINERS of them (or larger
# than LIGHT_BYTES) is parsed and worked on only while no other such body is.
MAX_CONTAINERS = 100_000
LIGHT_CONTAINERS = 10_000
LIGHT_BYTES = 256 * 1024
# Descriptors kept free for what calls open (workbooks, backend connections, the tokens file).
DESCRIPTOR_RESERVE = 128

logger = logging.getLogger("tarvik.mcp")


def _positive_int(name: str, default: int) -> int:
    raw = os.environ.get(name, "").strip()
    if not raw:
        return default
    try:
        value = int(raw)
    except ValueError:
        value = 0
    if value <= 0:
        raise ValueError(f"{name} must be a positive whole number, not {raw!r}")
    return value


def max_body() -> int:
    """``TARVIK_MCP_MAX_BODY``: the largest request body ``/mcp`` reads, in bytes."""
    return _positive_int("TARVIK_MCP_MAX_BODY", DEFAULT_MAX_BODY)


def max_connections() -> int:
    """``TARVIK_MCP_MAX_CONNECTIONS``, lowered to what the process's descriptor limit leaves room for."""
    wanted = _positive_int("TARVIK_MCP_MAX_CONNECTIONS", DEFAULT_MAX_CONNECTIONS)
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY:
        # The event loop accepts up to a hundred connections before their protocols see them.
        wanted = min(wanted, max(8, min(soft - DESCRIPTOR_RESERVE, soft // 2)))
    return wanted


class RateLimitedLog:
    """Writes a line at most once per ``interval`` seconds; the lines between are counted, not written."""

    def __init__(self, interval: float = 1.0) -> None:
        self.interval = interval
        self._last = -interval
        self._dropped = 0
        self._lock = threading.Lock()

    def __call__(self, line: str) -> None:
        now = time.monotonic()
        with self._lock:
            if now - self._last < self.interval:
                self._dropped += 1
                return
            dropped, self._dropped, self._last = self._dropped, 0, now
        suffix = f" ({dropped} more since the last line)" if dropped else ""
        print(f"tarvik mcp: {line}{suffix}", file=sys.stderr, flush=True)


connection_log = RateLimitedLog()


def quiet_exception_handler(loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
    """The event loop's handler: one line a second at most, without a traceback, for what it
    reports (descriptors running out while accepting, above all)."""
    error = context.get("exception")
    detail = f": {error}" if error is not None else ""
    connection_log(f"{context.get('message', 'event loop error')}{detail}")


class GuardedH11Protocol(H11Protocol):
    """uvicorn's HTTP/1.1 protocol with a connection cap and a deadline for request headers."""

    cap = DEFAULT_MAX_CONNECTIONS
    header_timeout = HEADER_TIMEOUT

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        self._header_timer: asyncio.TimerHandle | None = None
        self._opened_at = time.monotonic()
        super().connection_made(transport)
        if len(self.connections) > self.cap and not self._make_room():
            connection_log(f"{self.cap} connections are open, all serving requests: refusing new ones")
            transport.abort()
            return
        self._await_headers()

    def _make_room(self) -> bool:
        """Close the oldest connection that serves no request; False when there is none."""
        idle = [other for other in self.connections if other is not self and _serves_nothing(other)]
        if not idle:
            return False
        oldest = min(idle, key=lambda other: getattr(other, "_opened_at", 0.0))
        connection_log(f"{self.cap} connections are open: closing the longest-open idle ones")
        oldest.transport.abort()
        self.connections.discard(oldest)
        return True

    def _await_headers(self) -> None:
        if self._header_timer is None:
            self._header_timer = self.loop.call_later(self.header_timeout, self._headers_late, self.cycle)

    def _headers_late(self, cycle: Any) -> None:
        self._header_timer = None
        if self.cycle is cycle and not self.transport.is_closing():
            self.transport.abort()

    def data_received(self, data: bytes) -> None:
        waiting = self.cycle is None or self.cycle.response_complete
        if waiting:
            self._await_headers()
        before = self.cycle
        super().data_received(data)
        if self.cycle is not before and self._header_timer is not None:
            self._header_timer.cancel()
            self._header_timer = None

    def connection_lost(self, exc: Exception | None) -> None:
        if getattr(self, "_header_timer", None) is not None:
            self._header_timer.cancel()  # type: ignore[union-attr]
            self._header_timer = None
        super().connection_lost(exc)


def _serves_nothing(connection: Any) -> bool:
    cycle = getattr(connection, "cycle", None)
    return cycle is None or bool(cycle.response_complete)


def protocol_class(cap: int, header_timeout: float = HEADER_TIMEOUT) -> type[GuardedH11Protocol]:
    return type("CappedH11Protocol", (GuardedH11Protocol,), {"cap": cap, "header_timeout": header_timeout})


class ByteBudget:
    """Bytes shared by the requests in flight: :meth:`take` waits until its share is free."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.used = 0
        self._changed = anyio.Condition()

    @contextlib.asynccontextmanager
    async def take(self, size: int, wait: float) -> AsyncIterator[bool]:
        """Holds ``size`` bytes (at most the whole budget) for the block; yields False when they
        did not come free within ``wait`` seconds."""
        size = min(size, self.total)
        got = False
        with anyio.move_on_after(wait):
            async with self._changed:
                while self.used + size > self.total:
                    await self._changed.wait()
                self.used += size
                got = True
        try:
            yield got
        finally:
            if got:
                with anyio.CancelScope(shield=True):
                    async with self._changed:
                        self.used -= size
                        self._changed.notify_all()


async def _answer(send: Send, status: int, message: str, headers: list[tuple[bytes, bytes]] | None = None) -> None:
    body = json.dumps({"error": message}).encode()
    await send(
        {
            "type": "http.response.start",
            "status": status,
            "headers": [
                (b"content-type", b"application/json"),
                (b"content-length", str(len(body)).encode()),
                (b"connection", b"close"),
                *(headers or []),
            ],
        }
    )
    await send({"type": "http.response.body", "body": body})


class RequestGuard:
    """ASGI middleware in front of the MCP app: body cap, byte budget, 405 for GET, cancellation."""

    def __init__(self, app: App, *, body_limit: int, path: str = "/mcp", body_timeout: float = BODY_TIMEOUT) -> None:
        self.app = app
        self.body_limit = body_limit
        self.path = path
        self.body_timeout = body_timeout
        self.budget = ByteBudget(body_limit * BUDGET_BODIES)
        self.heavy = anyio.Semaphore(1)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http" or scope["path"].rstrip("/") != self.path:
            await self.app(scope, receive, send)
            return
        method = scope["method"]
        if method in ("GET", "HEAD"):
            await _answer(
                send, 405, "this server answers every call in its POST response: GET is not supported",
                [(b"allow", b"POST, DELETE")],
            )  # fmt: skip
            return
        if method != "POST":
            await self.app(scope, receive, send)
            return
        length = _content_length(scope)
        if length is not None and length < 0:
            await _answer(send, 400, "the Content-Length header is not a number")
            return
        if length is not None and length > self.body_limit:
            await _answer(send, 413, f"the request body exceeds {self.body_limit} bytes (TARVIK_MCP_MAX_BODY)")
            return
        async with self.budget.take(self.body_limit if length is None else length, BUDGET_WAIT) as got:
            if not got:
                await _answer(send, 503, "busy: too many large requests in flight; try again shortly")
                return
            await self._serve(scope, receive, send)

    async def _serve(self, scope: Scope, receive: Receive, send: Send) -> None:
        body = bytearray()
        with anyio.move_on_after(self.body_timeout) as reading:
            while True:
                message = await receive()
                if message["type"] == "http.disconnect":
                    return
                body += message.get("body", b"")
                if len(body) > self.body_limit:
                    await _answer(
                        send, 413, f"the request body exceeds {self.body_limit} bytes (TARVIK_MCP_MAX_BODY)"
                    )  # fmt: skip
                    return
                if not message.get("more_body", False):
                    break
        if reading.cancelled_caught:
            await _answer(send, 408, f"the request body did not arrive within {self.body_timeout:g} s")
            return
        containers = body.count(b"{") + body.count(b"[")
        if containers > MAX_CONTAINERS:
            await _answer(send, 413, f"the request holds more than {MAX_CONTAINERS} objects and lists")
            return
        if containers <= LIGHT_CONTAINERS and len(body) <= LIGHT_BYTES:
            await self._run(scope, bytes(body), receive, send)
            return
        acquired = False
        with anyio.move_on_after(BUDGET_WAIT):
            await self.heavy.acquire()
            acquired = True
        if not acquired:
            await _answer(send, 503, "busy: too many large requests in flight; try again shortly")
            return
        try:
            await self._run(scope, bytes(body), receive, send)
        finally:
            self.heavy.release()

    async def _run(self, scope: Scope, body: bytes, receive: Receive, send: Send) -> None:
        """The app on ``body``, cancelled when the caller hangs up before its answer."""
        gone = anyio.Event()
        pending: list[bytes] = [body]
        del body

        async def replay() -> Message:
            if pending:
                return {"type": "http.request", "body": pending.pop(), "more_body": False}
            await gone.wait()
            return {"type": "http.disconnect"}

        async with anyio.create_task_group() as group:

            async def watch() -> None:
                while (await receive())["type"] != "http.disconnect":
                    pass
                gone.set()
                group.cancel_scope.cancel()

            group.start_soon(watch)
            await self.app(scope, replay, send)
            group.cancel_scope.cancel()


def _content_length(scope: Scope) -> int | None:
    for name, value in scope.get("headers", ()):
        if name == b"content-length":
            text = value.decode("latin-1").strip()
            return int(text) if text.isdigit() and len(text) < 20 else -1
    return None
