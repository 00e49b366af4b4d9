"""Per-call context of the MCP server.

The server runs each call's blocking work inside ``api_key_scope(key)``, ``key`` being the
request's ``X-MCP-API-Key`` (None without one, as in stdio mode), so that the token request made
for that call sees it through ``get_current_api_key()``; outside a call the key is ``None``.
"""

from __future__ import annotations

import contextlib
import contextvars
import math
import os
import time
from collections.abc import Iterator

_current_api_key: contextvars.ContextVar[str | None] = contextvars.ContextVar("tarvik_mcp_api_key", default=None)


def get_current_api_key() -> str | None:
    """Return the API key of the current MCP request, or None outside a request (stdio mode)."""
    return _current_api_key.get()


@contextlib.contextmanager
def api_key_scope(api_key: str | None) -> Iterator[None]:
    """Make ``api_key`` the current request's API key for the duration of the block."""
    token = _current_api_key.set(api_key)
    try:
        yield
    finally:
        _current_api_key.reset(token)


# The monotonic time at which the current tool call runs out (set on its worker thread).
_call_ends_at: contextvars.ContextVar[float | None] = contextvars.ContextVar("tarvik_mcp_call_ends_at", default=None)
TOKEN_REQUEST_TIMEOUT = 10  # seconds, as httpx is given it when nothing lowers it


def set_call_deadline(seconds: float) -> None:
    """The current call must be over ``seconds`` from now (in this context)."""
    _call_ends_at.set(time.monotonic() + seconds)


def token_request_timeout() -> float:
    """Seconds a token request may take: 10, ``TARVIK_BACKEND_TIMEOUT`` when lower, and what is left of
    the current call when that is lower still."""
    limit: float = TOKEN_REQUEST_TIMEOUT
    raw = os.environ.get("TARVIK_BACKEND_TIMEOUT", "").strip()
    with contextlib.suppress(ValueError):
        configured = float(raw)
        if configured > 0 and math.isfinite(configured):
            limit = min(limit, configured)
    ends_at = _call_ends_at.get()
    if ends_at is not None:
        limit = min(limit, max(0.001, ends_at - time.monotonic()))
    return limit
