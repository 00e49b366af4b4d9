"""The tarvik MCP server, built on the official MCP Python SDK.

Tools: ``export_xlsx``, ``token_status``, ``refresh_tokens`` and ``backend_request``. Each runs its
blocking work on a worker thread. In HTTP mode the request's ``X-MCP-API-Key`` header is made the
current API key (``tarvik.mcp.context``) for that work, so the token request passes it on; a request
carrying ``X-Tarvik-Session`` gets its JWT for that session alone and never touches the local
credential store. Failures come back as tool errors carrying one line; the JWT and the session id
never appear in a result, an error or a log line.
"""

from __future__ import annotations

import importlib.metadata
import re
import sys
from collections.abc import Awaitable, Callable
from typing import Any, TypeVar, cast

import anyio.to_thread
from mcp.server.mcpserver import Context, MCPServer
from mcp.server.mcpserver.exceptions import ToolError
from typing_extensions import TypedDict  # pydantic reads only this one on Python 3.11

from tarvik.auth.cli import CommandError, one_line
from tarvik.auth.config import ConfigError, export_dir, load_registry
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore
from tarvik.mcp import tools
from tarvik.mcp.context import api_key_scope

API_KEY_HEADER = "x-mcp-api-key"
SESSION_HEADER = "x-tarvik-session"

T = TypeVar("T")


class ExportResult(TypedDict):
    path: str
    filename: str
    url: str


class TokenCheck(TypedDict):
    valid: bool
    expires_in: int


class BackendResponse(TypedDict):
    status: int
    body: Any


_PYDANTIC_HINT = re.compile(r"\s*For further information visit \S+")


def one_line_error(text: str) -> str:
    """A tool error's text on one line (argument validation reports span several)."""
    return " ".join(_PYDANTIC_HINT.sub("", text).split())


async def one_line_tool_errors(ctx: Any, call_next: Callable[[Any], Awaitable[Any]]) -> Any:
    """Middleware: the text of every tool error result on a single line."""
    result = await call_next(ctx)
    if ctx.method == "tools/call" and isinstance(result, dict) and result.get("isError"):
        for block in result.get("content") or ():
            if isinstance(block, dict) and isinstance(block.get("text"), str):
                block["text"] = one_line_error(block["text"])
    return result


def _version() -> str:
    try:
        return importlib.metadata.version("tarvik")
    except importlib.metadata.PackageNotFoundError:
        return "0+source"


def build_server(registry: SystemRegistry, store: CredentialStore, exports: Any) -> MCPServer:
    """A server whose tools work on ``registry``, ``store`` (unless a request brings its own session)
    and the export folder ``exports``."""
    server: MCPServer = MCPServer(
        "tarvik",
        instructions="SellerSprite research export and the tool's backend systems. Workbooks are written "
        "into the server's export folder; backend_request reaches registered systems only.",
        version=_version(),
        log_level="WARNING",
    )
    server.middleware.append(one_line_tool_errors)

    async def call(ctx: Context, work: Callable[[tools.Caller], T]) -> T:
        headers = ctx.headers
        api_key = headers.get(API_KEY_HEADER) if headers is not None else None
        session_id = headers.get(SESSION_HEADER) if headers is not None else None
        if session_id is not None and not session_id.strip():
            # An empty header must not fall back to the server's own login.
            raise ToolError(f"the {SESSION_HEADER} header is empty")
        caller = tools.Caller(registry, store, session_id.strip() if session_id is not None else None)

        def scoped() -> T:
            with api_key_scope(api_key or None):
                return work(caller)

        try:
            return await anyio.to_thread.run_sync(scoped)
        except tools.ToolFailure as failure:
            raise ToolError(caller.redact(failure.message)) from None
        except Exception as error:
            raise ToolError(caller.redact(tools.describe(error))) from None

    @server.tool(name="export_xlsx")
    async def export_xlsx(
        ctx: Context,
        rows: list[dict[str, Any]],
        scenario: str,
        output_name: str,
        site: str = "US",
        period: str = "30d",
        params: dict[str, Any] | None = None,
        words: list[dict[str, Any]] | None = None,
    ) -> ExportResult:
        """Export SellerSprite research rows to a styled XLSX workbook in the server's export folder.

        rows: the research rows (objects as the research API returns them); scenario: e.g.
        keyword-miner, keyword-reverse, product-research, competitor-lookup, market-research;
        output_name: a plain file name ending in .xlsx (no folders); site: marketplace code;
        period: period code of the research call; params: the research call's parameters (used
        for the sheet title); words: word statistics for a "Unique Words" sheet.
        Returns the written file's path, file name and file URL.
        """
        result = await call(
            ctx,
            lambda caller: tools.export_xlsx(exports, rows, scenario, output_name, site, period, params, words),
        )
        return cast(ExportResult, result)

    @server.tool(name="token_status")
    async def token_status(ctx: Context) -> dict[str, TokenCheck]:
        """Validity and whole seconds left of the cached token of every registered system, by alias."""
        report = await call(ctx, tools.token_status)
        return cast(dict[str, TokenCheck], report)

    @server.tool(name="refresh_tokens")
    async def refresh_tokens(ctx: Context, alias: str | None = None) -> dict[str, str]:
        """Request new tokens: for the system ``alias``, or for every registered system when omitted.

        Returns {alias: "ok" or "失败: <reason>"}.
        """
        return await call(ctx, lambda caller: tools.refresh_tokens(caller, alias))

    @server.tool(name="backend_request")
    async def backend_request(
        ctx: Context, alias: str, path: str, method: str = "GET", body: Any = None
    ) -> BackendResponse:
        """Call a registered backend system with its JWT as the Bearer token.

        alias: the system; path: relative to the system's URL (no scheme, host or '..');
        method: GET, POST, PUT, PATCH or DELETE; body: JSON sent as the request body.
        Returns the response status and its JSON body (text when it is not JSON).
        """
        result = await call(ctx, lambda caller: tools.backend_request(caller, alias, path, method, body))
        return cast(BackendResponse, result)

    return server


def serve(*, transport: str, host: str = "127.0.0.1", port: int = 8000) -> int:
    """Run the server until it is stopped; the exit status of ``tarvik mcp``."""
    try:
        registry = load_registry()
    except ConfigError as error:
        raise CommandError(str(error)) from None
    server = build_server(registry, CredentialStore(), export_dir())
    try:
        if transport == "stdio":
            server.run("stdio")
        else:
            print(f"tarvik mcp: streamable HTTP at http://{host}:{port}/mcp", file=sys.stderr, flush=True)
            anyio.run(lambda: server.run_streamable_http_async(host=host, port=port, streamable_http_path="/mcp"))
    except KeyboardInterrupt:
        return 0
    except OSError as error:
        raise CommandError(one_line(f"cannot serve on {host}:{port}: {error.strerror or error}"), 1) from None
    return 0
