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
from pathlib import Path
from typing import Any, NotRequired, TypeVar, cast

import anyio
from mcp.server.auth.settings import AuthSettings
from mcp.server.mcpserver import Context, MCPServer
from mcp_types import ToolAnnotations
from starlette.requests import Request
from starlette.responses import JSONResponse
from typing_extensions import TypedDict  # pydantic reads only this one on Python 3.11

from tarvik.auth.config import ConfigError, load_registry
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore, default_home
from tarvik.commands.common import CommandError, one_line
from tarvik.commands.export import export_dir
from tarvik.mcp import access, agent_tools, export_checks, kept, limits, research, running, tools, workbooks
from tarvik.mcp import quota as folder_quota
from tarvik.mcp.calls import Call, Parts, Settings, run_call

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


_PYDANTIC_HINT = re.compile(r"\s*For further information visit \S+")


async def one_line_tool_errors(ctx: Any, call_next: Callable[[Any], Awaitable[Any]]) -> Any:
    """Middleware: a tool error the SDK reports before a tool runs (its arguments' validation spans
    several lines) made one line like every other."""
    result = await call_next(ctx)
    if ctx.method == "tools/call" and isinstance(result, dict) and result.get("isError"):
        for block in result.get("content") or ():
            if isinstance(block, dict) and isinstance(block.get("text"), str):
                block["text"] = one_line(_PYDANTIC_HINT.sub("", block["text"]))
    return result


def _version() -> str:
    try:
        return importlib.metadata.version("tarvik")
    except importlib.metadata.PackageNotFoundError:
        return "0+source"


def _refuse_over_http(parts: Parts, tool: str) -> None:
    if parts.settings.http and not parts.settings.own_login:
        raise tools.ToolFailure(
            f"{tool} is not available over HTTP: it works on the server's own login "
            "(allowed only with --own-login on a loopback host)"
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
    arguments = tools.ExportArguments(scenario, output_name, site, period, params, words)

    async def work(call: Call) -> Any:
        if (rows is None) == (source is None):
            raise tools.ToolFailure("give exactly one of rows or source")
        if rows_path is not None and source is None:
            raise tools.ToolFailure("rows_path goes with source")
        caller = call.caller
        arguments.checked([] if rows is None else rows)
        if source is not None:
            research.check_rows_path(rows_path)
            owner, name, size, _ = await agent_tools.export_kept(call, source, rows_path, arguments)
            return agent_tools.export_result(call, owner, name, size)
        parts = call.parts

        def export() -> tuple[str, str, int]:
            folder_quota.accepted_first(parts.folder, caller)  # workbook space only for an accepted session
            settings = parts.settings
            return tools.export_rows(
                parts.folder, caller.session_id, settings.quota, cast(Any, rows), arguments, settings.total_quota
            )

        owner, name, size = await call.export(export)
        return agent_tools.export_result(call, owner, name, size)

    return cast(ExportResult, await run_call(ctx, work))


async def token_status(ctx: Context) -> dict[str, TokenCheck]:
    """Validity and whole seconds left of the server's cached token of every registered system, by
    alias (stdio, or HTTP with --own-login)."""

    async def work(call: Call) -> Any:
        _refuse_over_http(call.parts, "token_status")
        caller = call.caller
        return await call.blocking(lambda: tools.token_status(caller))

    return cast(dict[str, TokenCheck], await run_call(ctx, work))


async def refresh_tokens(ctx: Context, alias: str | None = None) -> dict[str, str]:
    """Request new tokens for the server's login: for the system ``alias``, or for every registered
    system when omitted (stdio, or HTTP with --own-login).

    Returns {alias: "ok" or "失败: <reason>"}.
    """

    async def work(call: Call) -> Any:
        _refuse_over_http(call.parts, "refresh_tokens")
        caller = call.caller
        systems = 1 if alias is not None else max(1, len(list(call.parts.registry.list_all())))
        deadline = call.parts.settings.backend_timeout * systems
        return await call.blocking(lambda: tools.refresh_tokens(caller, alias), deadline)

    return cast(dict[str, str], await run_call(ctx, work))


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

    async def work(call: Call) -> Any:
        if keep is not False:
            return await agent_tools.kept_backend_request(call, alias, path, method, body, keep)
        caller, timeout = call.caller, call.parts.settings.backend_timeout
        verb, url, content = tools.prepare_backend_request(caller, alias, path, method, body)
        jwt = await call.blocking(lambda: caller.token(alias), timeout)
        answer = await tools.send_backend_request(caller, alias, verb, url, content, jwt, timeout)
        if answer["status"] == 401:
            caller.token_refused(alias, jwt)
        return answer

    return cast(BackendResponse, await run_call(ctx, work))


async def read_workbook(owner: str, name: str, ctx: Context) -> bytes:
    """A workbook, for its own caller."""

    async def work(call: Call) -> bytes:
        session_id = call.caller.session_id
        return await call.blocking(lambda: call.parts.folder.read(session_id, owner, name))

    return await run_call(ctx, work, resource=True)


async def healthz(request: Request) -> JSONResponse:
    return JSONResponse({"status": "ok"})


_INSTRUCTIONS = (
    "SellerSprite research export and the tool's backend systems. Workbooks are written "
    "into the caller's own export folder; backend_request reaches registered systems only. A large JSON "
    "response is kept on the server and summed up with a source link: export it with "
    "export_xlsx(source=...), never by copying rows; export_research fetches and exports in one call."
)


# Every tool with its hints (the tool's name is its function's), and every resource.
_TOOLS = (
    (export_xlsx, ToolAnnotations(read_only_hint=False, destructive_hint=True, idempotent_hint=True)),
    (token_status, ToolAnnotations(read_only_hint=True, open_world_hint=False)),
    (refresh_tokens, ToolAnnotations(read_only_hint=False, destructive_hint=False, open_world_hint=True)),
    (
        backend_request,
        ToolAnnotations(read_only_hint=False, destructive_hint=True, idempotent_hint=False, open_world_hint=True),
    ),
    *agent_tools.TOOLS,
)
_RESOURCES = (
    (
        read_workbook,
        workbooks.URI_PREFIX + "{owner}/{name}",
        "workbook",
        "A workbook export_xlsx wrote for the caller; other callers are refused.",
        workbooks.XLSX_MIME,
    ),
    *agent_tools.RESOURCES,
)


def build_server(
    registry: SystemRegistry, store: CredentialStore, exports: Path, settings: Settings | None = None
) -> MCPServer:
    """A server whose tools work on ``registry``, the export folder ``exports`` and, where a caller
    may use the server's own login, ``store``."""
    settings = settings or Settings()
    parts = Parts.build(registry, store, exports, settings)
    auth = None
    if settings.token_verifier is not None:
        auth = AuthSettings(issuer_url=settings.public_url, resource_server_url=None)  # type: ignore[arg-type]
    server: MCPServer = MCPServer(
        "tarvik",
        instructions=_INSTRUCTIONS,
        version=_version(),
        log_level="WARNING",
        token_verifier=settings.token_verifier,
        auth=auth,
        lifespan=parts.lifespan,
    )
    for tool, hints in _TOOLS:
        server.tool(name=tool.__name__, annotations=hints)(tool)
    for read, uri, name, description, mime_type in _RESOURCES:
        server.resource(uri, name=name, description=description, mime_type=mime_type)(read)
    server.middleware.extend((one_line_tool_errors, agent_tools.list_own_files))
    if settings.http:
        server.custom_route("/healthz", methods=["GET"])(healthz)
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


def _setting(read: Callable[[], T]) -> T:
    try:
        return read()
    except ValueError as error:
        raise CommandError(str(error)) from None


def _environment_settings() -> Settings:
    """The server's settings from its environment; CommandError for a bad value."""
    settings = Settings(
        backend_timeout=_setting(running.backend_timeout),
        max_calls=_setting(running.max_calls),
        quota=_setting(workbooks.quota_bytes),
    )
    settings.inline_bytes, settings.keep_seconds, settings.keep_max_bytes = _setting(kept.environment_settings)
    settings.export_timeout = _setting(running.export_timeout)
    return settings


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
    settings = _environment_settings()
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
    settings.http, settings.own_login = True, own_login
    settings.token_verifier = verifier = access.ReloadingTokens(path, tokens)
    settings.public_url = f"http://{authority}"
    security = access.transport_security(bound, port, allowed_hosts or (), allowed_origins or ())
    server = build_server(registry, CredentialStore(), exports, settings)
    if created:
        print(
            f"tarvik mcp: created the tokens file {path} with one new token; "
            "clients send it as 'Authorization: Bearer <token>'",
            file=sys.stderr,
            flush=True,
        )
    print(f"tarvik mcp: streamable HTTP at http://{authority}/mcp", file=sys.stderr, flush=True)
    return _serve_http(server, listener, bound, security, (body_limit, connection_cap), verifier.reload)


def _serve_http(
    server: MCPServer,
    listener: socket.socket,
    bound: str,
    security: Any,
    limits_set: tuple[int, int],
    reload_tokens: Callable[[], object],
) -> int:
    """Serve streamable HTTP at /mcp on ``listener`` until stopped; SIGHUP reloads the tokens file."""
    body_limit, connection_cap = limits_set
    app = server.streamable_http_app(
        streamable_http_path="/mcp",
        stateless_http=True,
        json_response=True,
        transport_security=security,
        host=bound,
        max_request_body_size=body_limit,
    )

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
        loop.add_signal_handler(signal.SIGHUP, reload_tokens)
        await uvicorn.Server(config).serve(sockets=[listener])

    try:
        anyio.run(run_http)
    except KeyboardInterrupt:
        return 0
    finally:
        listener.close()
    return 0
