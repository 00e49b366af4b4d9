"""The tools and resources for agents working with large research results: kept responses,
exports from them, the one-step research export, and the caller's own files (listed by
``resources/list``, removed by ``remove_file``)."""

from __future__ import annotations

import json
from collections.abc import Awaitable, Callable
from typing import Any, Literal, cast

import anyio.to_thread
from mcp.server.mcpserver import Context
from mcp_types import CallToolResult, ResourceLink, TextContent, ToolAnnotations
from typing_extensions import TypedDict

from tarvik.mcp import kept, quota, research, tools, workbooks
from tarvik.mcp.calls import Call, Parts, run_call

Keep = Literal["auto"] | bool


class ResearchExport(TypedDict):
    path: str
    filename: str
    url: str
    rows: int


class Removed(TypedDict):
    removed: str
    size: int


def export_result(call: Call, owner: str, name: str, size: int, **extra: Any) -> CallToolResult:
    """The result of an export: the workbook's path, name and URL, and a link to read it by."""
    uri = workbooks.resource_uri(owner, name)
    if owner == workbooks.LOCAL_OWNER:
        location = call.parts.exports.resolve() / name
        result: dict[str, Any] = {"path": str(location), "filename": name, "url": location.as_uri()}
    else:
        result = {"path": f"{owner}/{name}", "filename": name, "url": uri}
    result.update(extra)
    link = ResourceLink(type="resource_link", uri=uri, name=name, mime_type=workbooks.XLSX_MIME, size=size)
    text = TextContent(type="text", text=json.dumps(result, ensure_ascii=False))
    return CallToolResult(content=[text, link], structured_content=result)


async def kept_backend_request(call: Call, alias: str, path: str, method: str, body: Any, keep: Keep) -> Any:
    """``backend_request``'s work: the body inline, or kept and summed up with a link to it."""
    caller = call.caller
    fetched = await fetch(call, alias, path, method, body, keep)
    if fetched.kept_id is None:
        return {"status": fetched.status, "body": fetched.body}
    result = await research.summarise(call.parts.kept, caller, fetched, call.parts.settings.inline_bytes)
    if "source" not in result:
        return result
    link = ResourceLink(
        type="resource_link",
        uri=result["source"],
        name=f"response {fetched.kept_id}",
        mime_type=kept.JSON_MIME,
        size=fetched.size,
    )
    text = TextContent(type="text", text=json.dumps(result, ensure_ascii=False))
    return CallToolResult(content=[text, link], structured_content=result)


async def fetch(call: Call, alias: str, path: str, method: str, body: Any, keep: Keep) -> research.Fetched:
    """The caller's request to ``alias``, its body kept on the server as ``keep`` says."""
    caller, settings = call.caller, call.parts.settings
    request = tools.prepare_backend_request(caller, alias, path, method, body)
    cached = caller.cached_token(alias)  # a reused token needs no worker thread
    jwt = cached if cached is not None else await call.blocking(lambda: caller.token(alias), settings.backend_timeout)
    fetched = await research.fetch(
        caller,
        call.parts.kept,
        alias,
        request,
        jwt,
        settings.backend_timeout,
        keep=keep,
        inline_limit=settings.inline_bytes,
        quota=settings.quota,
        keep_limit=settings.keep_max_bytes,
        total=settings.total_quota,
    )
    if fetched.status == 401:
        caller.token_refused(alias, jwt)
    return fetched


async def export_kept(
    call: Call, source: str, rows_path: str | None, arguments: tools.ExportArguments
) -> tuple[str, str, int, int]:
    """Export the kept response ``source`` (its arguments checked) on a worker thread."""
    parts, caller = call.parts, call.caller

    def export() -> tuple[str, str, int, int]:
        try:
            with parts.kept.opened(caller.session_id, source):  # another caller's or a gone handle: no token request
                pass
        except workbooks.WorkbookError as error:
            raise tools.ToolFailure(str(error)) from None
        quota.accepted_first(parts.folder, caller)  # workbook space only for an accepted session
        settings = parts.settings
        return research.export_source(
            parts.folder,
            parts.kept,
            caller.session_id,
            settings.quota,
            source,
            rows_path,
            arguments,
            settings.total_quota,
        )

    return await call.export(export)


def _remove_quietly(parts: Parts, session_id: str | None, uri: str) -> None:
    try:
        parts.kept.remove(session_id, uri)
    except (workbooks.WorkbookError, OSError):
        pass


async def export_research(
    ctx: Context,
    alias: str,
    path: str,
    scenario: str,
    output_name: str,
    method: str = "GET",
    body: Any = None,
    site: str = "US",
    period: str = "30d",
    params: dict[str, Any] | None = None,
    words: list[dict[str, Any]] | None = None,
) -> ResearchExport:
    """Fetch research rows from a registered system and write them to a workbook, in one call:
    the rows go from the response straight into the workbook and never through the
    conversation. Prefer this to backend_request followed by export_xlsx when the whole
    answer is wanted as a workbook.

    alias, path, method, body: the research request, as for backend_request; scenario,
    output_name, site, period, words: as for export_xlsx; params: the request's parameters for
    the sheet title, by default the query parameters of path (else an object body). The rows
    are found as tarvik export finds them (the list at data.items, data, or the top level).
    Returns the workbook's path, file name, URL and row count, and a resource link.
    """
    if params is None:
        params = research.query_params(path, body)
    arguments = tools.ExportArguments(scenario, output_name, site, period, params, words)

    async def work(call: Call) -> Any:
        caller = call.caller
        arguments.checked([])
        fetched = await fetch(call, alias, path, method, body, True)
        if fetched.kept_id is None or fetched.owner is None:
            raise tools.ToolFailure(f"the response of {alias} (status {fetched.status}) is not JSON")
        uri = kept.response_uri(fetched.owner, fetched.kept_id)
        try:
            if not 200 <= fetched.status < 300:
                raise tools.ToolFailure(f"{alias} answered status {fetched.status}; nothing was exported")
            owner, name, size, count = await export_kept(call, uri, None, arguments)
        finally:
            await anyio.to_thread.run_sync(_remove_quietly, call.parts, caller.session_id, uri)
        return export_result(call, owner, name, size, rows=count)

    return cast(ResearchExport, await run_call(ctx, work))


async def remove_file(ctx: Context, uri: str) -> Removed:
    """Remove one of the caller's own workbooks or kept responses, by the link a tool gave
    (tarvik://workbooks/... or tarvik://responses/...; resources/list shows them all). Frees
    its bytes from the caller's quota."""

    async def work(call: Call) -> Any:
        session_id = call.caller.session_id
        size = await call.blocking(lambda: call.parts.kept.remove(session_id, uri))
        return {"removed": uri, "size": size}

    return cast(Removed, await run_call(ctx, work))


async def read_response(owner: str, response_id: str, ctx: Context) -> str:
    """A kept response, for its own caller."""

    async def work(call: Call) -> str:
        session_id, uri = call.caller.session_id, kept.response_uri(owner, response_id)
        return await call.blocking(lambda: call.parts.kept.read(session_id, uri, tools.MAX_RESPONSE_BYTES))

    return await run_call(ctx, work, resource=True)


async def list_own_files(ctx: Any, call_next: Callable[[Any], Awaitable[Any]]) -> Any:
    """Middleware: ``resources/list`` shows the caller's own workbooks and kept responses."""
    result = await call_next(ctx)
    if ctx.method != "resources/list":
        return result
    parts: Parts = ctx.lifespan_context
    try:
        caller = parts.caller_of(getattr(ctx.request, "headers", None))
        files = await anyio.to_thread.run_sync(parts.kept.files, caller.session_id)
    except (tools.ToolFailure, workbooks.WorkbookError, OSError):
        return result
    listed = [{"uri": item.uri, "name": item.name, "mimeType": item.mime_type, "size": item.size} for item in files]
    if isinstance(result, dict):
        result.setdefault("resources", []).extend(listed)
        return result
    dumped = result.model_dump(by_alias=True, exclude_none=True)
    dumped.setdefault("resources", []).extend(listed)
    return dumped


# The agent tools, each with its hints; the tool's name is its function's.
TOOLS = (
    (
        export_research,
        ToolAnnotations(read_only_hint=False, destructive_hint=True, idempotent_hint=False, open_world_hint=True),
    ),
    (remove_file, ToolAnnotations(read_only_hint=False, destructive_hint=True, idempotent_hint=False)),
)
# (reader, URI template, name, description, media type)
RESOURCES = (
    (
        read_response,
        kept.RESPONSE_PREFIX + "{owner}/{response_id}",
        "kept response",
        "A backend response kept for the caller by backend_request; other callers are refused.",
        kept.JSON_MIME,
    ),
)
