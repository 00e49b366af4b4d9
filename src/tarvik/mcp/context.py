"""Per-request context of the MCP server.

In HTTP/SSE mode the server enters ``api_key_scope(key)`` around each request so that code
running for that request (in the same thread or task) sees the caller's API key through
``get_current_api_key()``. In stdio mode no scope is entered and the key is ``None``.
"""

from __future__ import annotations

import contextlib
import contextvars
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
