"""What every tool call and resource read of the server goes through.

:class:`Parts` holds what the server keeps between calls (its settings, the call cap, the export
folder, the kept responses, the token cache); the server's lifespan hands it to each request, where
handlers reach it as ``ctx.request_context.lifespan_context``. :func:`run_call` runs one call: it
takes a place under the cap, works out who the caller is, runs the work with the caller's API key
in scope, and turns any failure into one redacted, escaped line: a tool error result, or a
``ResourceError`` for a resource read.
"""

from __future__ import annotations

import contextlib
import functools
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TypeVar, cast

import anyio.to_thread
from mcp.server.mcpserver.exceptions import ResourceError, ToolError
from mcp_types import CallToolResult, TextContent

from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore
from tarvik.commands.common import one_line
from tarvik.mcp import access, kept, redaction, running, tools, workbooks
from tarvik.mcp import quota as folder_quota
from tarvik.mcp.context import api_key_scope
from tarvik.mcp.token_cache import CallerTokens

T = TypeVar("T")

API_KEY_HEADER = "x-mcp-api-key"
SESSION_HEADER = "x-tarvik-session"
EXPORT_TIMEOUT_SETTING = "TARVIK_MCP_EXPORT_TIMEOUT"


@dataclass
class Settings:
    """How a server treats its callers."""

    http: bool = False  # callers reach it over HTTP: each must bring its own session
    own_login: bool = False  # over HTTP, a caller without a session may use the server's login
    backend_timeout: float = running.DEFAULT_BACKEND_TIMEOUT
    max_calls: int = running.DEFAULT_MAX_CALLS
    export_timeout: float = running.DEFAULT_EXPORT_TIMEOUT
    quota: int = int(workbooks.DEFAULT_QUOTA_MB * 1024 * 1024)
    total_quota: int | None = None  # all callers' workbooks together (a shared server's folder)
    token_verifier: access.BearerTokens | None = None
    public_url: str = "http://127.0.0.1:8000"
    inline_bytes: int = kept.DEFAULT_INLINE_BYTES
    keep_seconds: float = kept.DEFAULT_KEEP_HOURS * 3600
    keep_max_bytes: int = int(kept.DEFAULT_KEEP_MAX_MB * 1024 * 1024)


@dataclass
class Parts:
    """What a server keeps between calls, shared by every request it answers."""

    settings: Settings
    registry: SystemRegistry
    exports: Path
    local_store: CredentialStore | None  # the server's own login, where a caller may use it
    slots: running.CallSlots
    folder: workbooks.ExportFolder
    kept: kept.KeptStore
    tokens: CallerTokens = field(default_factory=CallerTokens)

    @classmethod
    def build(cls, registry: SystemRegistry, store: CredentialStore, exports: Path, settings: Settings) -> Parts:
        folder = workbooks.ExportFolder(exports)
        local_store = store if not settings.http or settings.own_login else None
        return cls(
            settings,
            registry,
            exports,
            local_store,
            running.CallSlots(settings.max_calls),
            folder,
            kept.KeptStore(folder, settings.keep_seconds),
        )

    def lifespan(self, _server: object) -> contextlib.AbstractAsyncContextManager[Parts]:
        """The server's lifespan: every request sees these parts, however often a transport enters it."""

        @contextlib.asynccontextmanager
        async def parts() -> AsyncIterator[Parts]:
            yield self

        return parts()

    def caller_of(self, headers: Mapping[str, str] | None) -> tools.Caller:
        """The caller of a request with ``headers``: its session, or the server's own login."""
        session_id = headers.get(SESSION_HEADER) if headers is not None else None
        api_key = (headers.get(API_KEY_HEADER) or None) if headers is not None else None
        if session_id is not None:
            session_id = session_id.strip()
            if not session_id:
                # An empty header must not fall back to the server's own login.
                raise tools.ToolFailure("the X-Tarvik-Session header is empty")
            if len(session_id) < redaction.MIN_SESSION_ID:
                raise tools.ToolFailure(
                    f"the X-Tarvik-Session header is too short for a session id (at least {redaction.MIN_SESSION_ID} "
                    "characters)"
                )
        elif self.local_store is None:
            raise tools.ToolFailure(
                "this server needs the caller's own login: send the X-Tarvik-Session header with your session id"
            )
        caller = tools.Caller(self.registry, self.local_store, session_id, api_key, self.tokens)
        if session_id is not None:
            caller.on_accepted = functools.partial(folder_quota.record_acceptance, self.folder, session_id)
        return caller


def parts_of(ctx: Any) -> Parts:
    return cast(Parts, ctx.request_context.lifespan_context)


class Call:
    """One tool call or resource read in progress: its parts, its place under the cap, its caller."""

    def __init__(self, parts: Parts, headers: Mapping[str, str] | None, slot: running.Slot) -> None:
        self.parts = parts
        self.slot = slot
        self._headers = headers
        self._caller: tools.Caller | None = None

    @property
    def caller(self) -> tools.Caller:
        if self._caller is None:
            self._caller = self.parts.caller_of(self._headers)
        return self._caller

    def redact(self, text: str) -> str:
        return self._caller.redact(text) if self._caller is not None else text

    async def blocking(
        self, work: Callable[[], T], deadline: float | None = None, setting: str = "TARVIK_BACKEND_TIMEOUT"
    ) -> T:
        """``work()`` on a thread of its own, with the caller's API key in scope."""
        caller = self.caller

        def scoped() -> T:
            with api_key_scope(caller.api_key):
                return work()

        return await running.run_blocking(scoped, self.slot, deadline, setting)

    async def export(self, work: Callable[[], T]) -> T:
        """An export's ``work()``, under the export deadline."""
        return await self.blocking(work, self.parts.settings.export_timeout, EXPORT_TIMEOUT_SETTING)


async def run_call(ctx: Any, work: Callable[[Call], Awaitable[T]], *, resource: bool = False) -> T:
    """The result of ``work``, run as one call under the server's cap. A failure comes back as a
    tool error result holding one line (for a resource read, a ``ResourceError``), with the
    caller's secrets replaced before the line is cut."""
    parts = parts_of(ctx)
    try:
        slot = parts.slots.take()
    except running.Busy as busy:
        return _failed(str(busy), resource)
    call = Call(parts, ctx.headers, slot)
    try:
        if parts.kept.sweep_due():
            await anyio.to_thread.run_sync(parts.kept.sweep_if_due)
        return await work(call)
    except ToolError as error:
        message = call.redact(str(error))
    except Exception as error:
        message = call.redact(tools.describe(error))
    finally:
        slot.release()
    # Outside the handler: no exception chain keeps the call's frames (and the rows it was given) alive.
    return _failed(message, resource)


def _failed(message: str, resource: bool) -> Any:
    line = one_line(message)
    if resource:
        raise ResourceError(line)
    return CallToolResult(content=[TextContent(type="text", text=line)], is_error=True)
