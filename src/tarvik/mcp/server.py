"""The tarvik MCP server, built on the official MCP Python SDK.

Tools: ``export_xlsx``, ``token_status``, ``refresh_tokens`` and ``backend_request``, and the agent
tools of :mod:`tarvik.mcp.agent_tools`; workbooks and kept responses are also resources
(``tarvik://workbooks/<owner>/<name>``, ``tarvik://responses/<owner>/<id>``) that only their caller
may read.

Over HTTP every request needs a bearer token of the tokens file, and every tool call the caller's
``X-Tarvik-Session``: it is the caller's login for the backends and its identity for its workbooks.
The server's own login is used only in stdio mode, or over loopback HTTP with ``--own-login``. A
request's ``X-MCP-API-Key`` goes with that caller's token request alone. The server keeps no
session table (stateless, JSON responses), so replicas sharing one export folder can answer any
request. Failures come back as tool errors carrying one line; the JWT and the session id never
appear in a result, an error or a log line.
"""

from __future__ import annotations

import asyncio
import importlib.metadata
import re
import signal
import socket
import sys
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NotRequired, TypeVar, cast

import anyio
from mcp.server.auth.settings import AuthSettings
from mcp.server.mcpserver import Context, MCPServer
from mcp.server.mcpserver.exceptions import ResourceError, ToolError
from mcp_types import CallToolResult, TextContent, ToolAnnotations
from starlette.requests import Request
from starlette.responses import JSONResponse
from typing_extensions import TypedDict  # pydantic reads only this one on Python 3.11

from tarvik.auth.config import ConfigError, load_registry
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore, default_home
from tarvik.commands.common import CommandError, one_line
from tarvik.commands.export import export_dir
from tarvik.mcp import access, agent_tools, export_checks, kept, limits, redaction, running, tools, workbooks
from tarvik.mcp import quota as folder_quota
from tarvik.mcp.context import api_key_scope
from tarvik.mcp.token_cache import CallerTokens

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


class RowsFound(TypedDict):
    path: str
    count: int
    fields: list[str]
    fields_total: NotRequired[int]


class BackendResponse(TypedDict):
    status: int
    body: NotRequired[Any]
    # A kept response: its size, its link, the rows found and the first few of them.
    size: NotRequired[int]
    source: NotRequired[str]
    rows: NotRequired[RowsFound | None]
    sample: NotRequired[list[Any]]
    note: NotRequired[str]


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


def build_server(
    registry: SystemRegistry, store: CredentialStore, exports: Path, settings: Settings | None = None
) -> MCPServer:
    """A server whose tools work on ``registry``, the export folder ``exports`` and, where a caller
    may use the server's own login, ``store``."""
    settings = settings or Settings()
    auth = None
    if settings.token_verifier is not None:
        auth = AuthSettings(issuer_url=settings.public_url, resource_server_url=None)  # type: ignore[arg-type]
    server: MCPServer = MCPServer(
        "tarvik",
        instructions="SellerSprite research export and the tool's backend systems. Workbooks are written "
        "into the caller's own export folder; backend_request reaches registered systems only. A large JSON "
        "response is kept on the server and summed up with a source link: export it with "
        "export_xlsx(source=...), never by copying rows; export_research fetches and exports in one call.",
        version=_version(),
        log_level="WARNING",
        token_verifier=settings.token_verifier,
        auth=auth,
    )
    server.middleware.append(one_line_tool_errors)
    slots = running.CallSlots(settings.max_calls)
    folder = workbooks.ExportFolder(exports)
    kept_store = kept.KeptStore(folder, settings.keep_seconds)
    caller_tokens = CallerTokens()
    local_store = store if not settings.http or settings.own_login else None

    def caller_of(ctx: Context) -> tools.Caller:
        headers = ctx.headers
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
        elif local_store is None:
            raise tools.ToolFailure(
                "this server needs the caller's own login: send the X-Tarvik-Session header with your session id"
            )
        caller = tools.Caller(registry, local_store, session_id, api_key, caller_tokens)
        if session_id is not None:
            caller.on_accepted = lambda: folder_quota.record_acceptance(folder, session_id)
        return caller

    async def guarded(work: Callable[[running.Slot], Awaitable[T]]) -> T:
        """Run one tool call under the cap; every failure becomes a one-line tool error."""
        try:
            slot = slots.take()
        except running.Busy as busy:
            raise ToolError(str(busy)) from None
        try:
            if kept_store.sweep_due():
                await anyio.to_thread.run_sync(kept_store.sweep_if_due)
            return await work(slot)
        except ToolError as error:
            message = str(error)
        except Exception as error:
            message = tools.describe(error)
        finally:
            slot.release()
        # An error result, not a raised error: no exception chain keeps the call's frames (and
        # the rows it was given) alive.
        return cast(T, CallToolResult(content=[TextContent(type="text", text=message)], is_error=True))

    def scoped(caller: tools.Caller, work: Callable[[], T]) -> Callable[[], T]:
        def run() -> T:
            with api_key_scope(caller.api_key):
                try:
                    return work()
                except (tools.ToolFailure, running.DeadlineExceeded):
                    raise
                except Exception as error:
                    raise tools.ToolFailure(caller.redact(tools.describe(error))) from None

        return run

    hooks = agent_tools.Hooks(
        guarded=guarded,
        caller_of=caller_of,
        scoped=scoped,
        slots=slots,
        folder=folder,
        kept=kept_store,
        exports=exports,
        quota=settings.quota,
        total_quota=settings.total_quota,
        backend_timeout=settings.backend_timeout,
        export_timeout=settings.export_timeout,
        inline_bytes=settings.inline_bytes,
        keep_max_bytes=settings.keep_max_bytes,
    )

    def refuse_over_http(tool: str) -> None:
        if settings.http and not settings.own_login:
            raise tools.ToolFailure(
                f"{tool} is not available over HTTP: it works on the server's own login "
                "(allowed only with --own-login on a loopback host)"
            )

    @server.tool(
        name="export_xlsx",
        annotations=ToolAnnotations(read_only_hint=False, destructive_hint=True, idempotent_hint=True),
    )
    async def export_xlsx(
        ctx: Context,
        scenario: str,
        output_name: str,
        rows: list[dict[str, Any]] | None = None,
        source: str | None = None,
        rows_path: str | None = None,
        site: str = "US",
        period: str = "30d",
        params: dict[str, Any] | None = None,
        words: list[dict[str, Any]] | None = None,
    ) -> ExportResult:
        """Export SellerSprite research rows to a styled XLSX workbook in the caller's export folder.

        Give exactly one of rows or source. source: the link (tarvik://responses/...) of a response
        backend_request kept on the server; use it whenever backend_request returned a source
        rather than a body: the rows then go from the kept file straight into the workbook and
        are never written out in the call. rows_path: with source, a dotted path to the list of
        rows (e.g. data.items, result.list, 0), when it is not at data.items, data or the top.
        rows: the research rows themselves, for a few rows at hand; scenario: e.g.
        keyword-miner, keyword-reverse, product-research, competitor-lookup, market-research;
        output_name: a plain, printable file name ending in .xlsx (no folders, at most 255 bytes);
        site: marketplace code; period: period code of the research call; params: the research
        call's parameters (used for the sheet title); words: word statistics for a "Unique Words"
        sheet. Returns the workbook's path, file name and URL, and a resource link to read it by.
        """

        async def work(slot: running.Slot) -> Any:
            if (rows is None) == (source is None):
                raise tools.ToolFailure("give exactly one of rows or source")
            if rows_path is not None and source is None:
                raise tools.ToolFailure("rows_path goes with source")
            if source is not None:
                arguments: dict[str, Any] = dict(
                    scenario=scenario, output_name=output_name, site=site, period=period, params=params, words=words
                )
                return await agent_tools.export_from_source(hooks, ctx, slot, source, rows_path, arguments)
            caller = caller_of(ctx)
            tools.check_export_arguments(output_name, rows, params, words)

            def export() -> tuple[str, str, int]:
                folder_quota.accepted_first(folder, caller)  # workbook space only for an accepted session
                return tools.export_xlsx(
                    folder,
                    caller.session_id,
                    settings.quota,
                    rows,
                    scenario,
                    output_name,
                    site,
                    period,
                    params,
                    words,
                    settings.total_quota,
                )

            owner, name, size = await running.run_blocking(
                scoped(caller, export),
                slot,
                settings.export_timeout,
                "TARVIK_MCP_EXPORT_TIMEOUT",
            )
            return agent_tools.export_result(hooks, owner, name, size)

        return cast(ExportResult, await guarded(work))

    @server.tool(name="token_status", annotations=ToolAnnotations(read_only_hint=True, open_world_hint=False))
    async def token_status(ctx: Context) -> dict[str, TokenCheck]:
        """Validity and whole seconds left of the server's cached token of every registered system, by
        alias (stdio, or HTTP with --own-login)."""

        async def work(slot: running.Slot) -> Any:
            refuse_over_http("token_status")
            caller = caller_of(ctx)
            return await running.run_blocking(scoped(caller, lambda: tools.token_status(caller)), slot, None)

        return cast(dict[str, TokenCheck], await guarded(work))

    @server.tool(
        name="refresh_tokens",
        annotations=ToolAnnotations(read_only_hint=False, destructive_hint=False, open_world_hint=True),
    )
    async def refresh_tokens(ctx: Context, alias: str | None = None) -> dict[str, str]:
        """Request new tokens for the server's login: for the system ``alias``, or for every registered
        system when omitted (stdio, or HTTP with --own-login).

        Returns {alias: "ok" or "失败: <reason>"}.
        """

        async def work(slot: running.Slot) -> Any:
            refuse_over_http("refresh_tokens")
            caller = caller_of(ctx)
            systems = 1 if alias is not None else max(1, len(list(registry.list_all())))
            return await running.run_blocking(
                scoped(caller, lambda: tools.refresh_tokens(caller, alias)), slot, settings.backend_timeout * systems
            )

        return cast(dict[str, str], await guarded(work))

    @server.tool(
        name="backend_request",
        annotations=ToolAnnotations(
            read_only_hint=False, destructive_hint=True, idempotent_hint=False, open_world_hint=True
        ),
    )
    async def backend_request(
        ctx: Context, alias: str, path: str, method: str = "GET", body: Any = None, keep: agent_tools.Keep = "auto"
    ) -> BackendResponse:
        """Call a registered backend system with the caller's JWT as the Bearer token.

        alias: the system; path: relative to the system's URL (no scheme, host, '..' or ';' in a
        segment, also when percent-encoded); method: GET (idempotent), POST, PUT, PATCH or DELETE;
        body: JSON sent as the request body. Returns the response status and its JSON body (text
        when it is not JSON), with the JWT and session id replaced by [redacted].

        keep: "auto" (default) keeps a JSON body larger than TARVIK_MCP_INLINE_BYTES (16 KiB unless
        the server sets it) on the server instead of returning it; true keeps any JSON body; false
        always returns the body (up to 4 MiB). A kept response comes back as its size, the rows
        found (path, count, field names), the first few rows and a source link
        (tarvik://responses/...): pass that source to export_xlsx to write the workbook, read it
        with resources/read, remove it with remove_file. To fetch research rows only to export
        them, export_research does both in one call.
        """

        async def work(slot: running.Slot) -> Any:
            if keep is False:
                caller = caller_of(ctx)
                verb, url, content = tools.prepare_backend_request(caller, alias, path, method, body)
                jwt = await running.run_blocking(
                    scoped(caller, lambda: caller.token(alias)), slot, settings.backend_timeout
                )
                answer = await tools.send_backend_request(
                    caller, alias, verb, url, content, jwt, settings.backend_timeout
                )
                if answer["status"] == 401:
                    caller.token_refused(alias, jwt)
                return answer
            return await agent_tools.backend_request(hooks, ctx, alias, path, method, body, keep, slot)

        return cast(BackendResponse, await guarded(work))

    @server.resource(
        workbooks.URI_PREFIX + "{owner}/{name}",
        name="workbook",
        description="A workbook export_xlsx wrote for the caller; other callers are refused.",
        mime_type=workbooks.XLSX_MIME,
    )
    async def read_workbook(owner: str, name: str, ctx: Context) -> bytes:
        try:
            slot = slots.take()
        except running.Busy as busy:
            raise ResourceError(str(busy)) from None
        try:
            caller = caller_of(ctx)
            return await running.run_blocking(lambda: folder.read(caller.session_id, owner, name), slot, None)
        except (tools.ToolFailure, workbooks.WorkbookError) as failure:
            raise ResourceError(tools.describe(failure)) from None
        finally:
            slot.release()

    agent_tools.register(server, hooks)
    if settings.http:

        @server.custom_route("/healthz", methods=["GET"])
        async def healthz(request: Request) -> JSONResponse:
            return JSONResponse({"status": "ok"})

    return server


# -- running the server ------------------------------------------------------------------------


def _bind(host: str, port: int) -> socket.socket:
    """A listening socket on ``host``:``port``; CommandError 2 for a bad host, 1 when it cannot listen."""
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except (OSError, UnicodeError):
        raise CommandError(f"--host {host!r} is neither an IP address nor a known host name") from None
    family, kind, proto, _, address = infos[0]
    listener = socket.socket(family, kind, proto)
    try:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(address)
        listener.listen(2048)
    except OSError as error:
        listener.close()
        raise CommandError(one_line(f"cannot listen on {host} port {port}: {error.strerror or error}"), 1) from None
    return listener


def _environment_settings() -> tuple[float, int, int]:
    try:
        return running.backend_timeout(), running.max_calls(), workbooks.quota_bytes()
    except ValueError as error:
        raise CommandError(str(error)) from None


def _setting(read: Callable[[], T]) -> T:
    try:
        return read()
    except ValueError as error:
        raise CommandError(str(error)) from None


def serve(
    *,
    transport: str,
    host: str = "127.0.0.1",
    port: int = 8000,
    own_login: bool = False,
    tokens_file: Path | None = None,
    allowed_hosts: list[str] | None = None,
    allowed_origins: list[str] | None = None,
) -> int:
    """Run the server until it is stopped; the exit status of ``tarvik mcp``."""
    try:
        registry = load_registry()
    except ConfigError as error:
        raise CommandError(str(error)) from None
    timeout, calls, quota = _environment_settings()
    settings = Settings(backend_timeout=timeout, max_calls=calls, quota=quota)
    try:
        settings.inline_bytes, settings.keep_seconds, settings.keep_max_bytes = kept.environment_settings()
    except ValueError as error:
        raise CommandError(str(error)) from None
    settings.export_timeout = _setting(running.export_timeout)
    exports = export_dir()
    try:
        export_checks.check_export_folder(exports)
    except export_checks.UnsafeExportFolder as error:
        raise CommandError(one_line(error)) from None
    if transport == "stdio":
        server = build_server(registry, CredentialStore(), exports, settings)
        try:
            server.run("stdio")
        except KeyboardInterrupt:
            return 0
        return 0

    path = tokens_file if tokens_file is not None else default_home() / access.TOKENS_FILE
    try:
        tokens, created = access.load_tokens(path)
    except access.AccessConfigError as error:
        raise CommandError(one_line(error)) from None
    body_limit, connection_cap = _setting(limits.max_body), _setting(limits.max_connections)
    settings.total_quota = _setting(folder_quota.total_bytes)
    bound = access.normalise_host(host)
    listener = _bind(bound, port)
    authority = access.transport_security(bound, port).allowed_hosts[0]
    settings.http = True
    settings.own_login = own_login
    settings.token_verifier = verifier = access.ReloadingTokens(path, tokens)
    settings.public_url = f"http://{authority}"
    server = build_server(registry, CredentialStore(), exports, settings)
    app = server.streamable_http_app(
        streamable_http_path="/mcp",
        stateless_http=True,
        json_response=True,
        transport_security=access.transport_security(bound, port, allowed_hosts or (), allowed_origins or ()),
        host=bound,
        max_request_body_size=body_limit,
    )
    if created:
        print(
            f"tarvik mcp: created the tokens file {path} with one new token; "
            "clients send it as 'Authorization: Bearer <token>'",
            file=sys.stderr,
            flush=True,
        )
    print(f"tarvik mcp: streamable HTTP at http://{authority}/mcp", file=sys.stderr, flush=True)

    import uvicorn

    config = uvicorn.Config(
        limits.RequestGuard(app, body_limit=body_limit),
        log_level="warning",
        access_log=False,
        timeout_graceful_shutdown=5,
        lifespan="on",
        server_header=False,
        http=limits.protocol_class(connection_cap),
        timeout_keep_alive=limits.IDLE_TIMEOUT,
    )

    async def run_http() -> None:
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(limits.quiet_exception_handler)
        loop.add_signal_handler(signal.SIGHUP, verifier.reload)
        await uvicorn.Server(config).serve(sockets=[listener])

    try:
        anyio.run(run_http)
    except KeyboardInterrupt:
        return 0
    finally:
        listener.close()
    return 0
