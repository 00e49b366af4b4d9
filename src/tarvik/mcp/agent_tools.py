"""The tools and resources for agents working with large research results: kept responses,
exports from them, the one-step research export, and the caller's own files (listed by
``resources/list``, removed by ``remove_file``)."""

from __future__ import annotations

import json
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Literal, TypeVar, cast

import anyio.to_thread
from mcp.server.mcpserver import Context, MCPServer
from mcp.server.mcpserver.exceptions import ResourceError
from mcp_types import CallToolResult, ResourceLink, TextContent, ToolAnnotations
from typing_extensions import TypedDict

from tarvik.mcp import kept, quota, research, running, tools, workbooks

T = TypeVar("T")
Keep = Literal["auto"] | bool


class ResearchExport(TypedDict):
    path: str
    filename: str
    url: str
    rows: int


class Removed(TypedDict):
    removed: str
    size: int


@dataclass
class Hooks:
    """What the agent tools share with the server's other tools."""

    guarded: Callable[[Callable[[running.Slot], Awaitable[Any]]], Awaitable[Any]]
    caller_of: Callable[[Any], tools.Caller]
    scoped: Callable[[tools.Caller, Callable[[], Any]], Callable[[], Any]]
    slots: running.CallSlots
    folder: workbooks.ExportFolder
    kept: kept.KeptStore
    exports: Path
    quota: int
    total_quota: int | None
    backend_timeout: float
    export_timeout: float
    inline_bytes: int
    keep_max_bytes: int


def export_result(hooks: Hooks, owner: str, name: str, size: int, **extra: Any) -> CallToolResult:
    """The result of an export: the workbook's path, name and URL, and a link to read it by."""
    uri = workbooks.resource_uri(owner, name)
    if owner == workbooks.LOCAL_OWNER:
        location = hooks.exports.resolve() / name
        result: dict[str, Any] = {"path": str(location), "filename": name, "url": location.as_uri()}
    else:
        result = {"path": f"{owner}/{name}", "filename": name, "url": uri}
    result.update(extra)
    link = ResourceLink(type="resource_link", uri=uri, name=name, mime_type=workbooks.XLSX_MIME, size=size)
    text = TextContent(type="text", text=json.dumps(result, ensure_ascii=False))
    return CallToolResult(content=[text, link], structured_content=result)


async def backend_request(
    hooks: Hooks, ctx: Context, alias: str, path: str, method: str, body: Any, keep: Keep, slot: running.Slot
) -> Any:
    """``backend_request``'s work: the body inline, or kept and summed up with a link to it."""
    caller = hooks.caller_of(ctx)
    fetched = await _fetch(hooks, caller, alias, path, method, body, keep, slot)
    if fetched.kept_id is None:
        return {"status": fetched.status, "body": fetched.body}
    result = await research.summarise(hooks.kept, caller, fetched, hooks.inline_bytes)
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


async def _fetch(
    hooks: Hooks,
    caller: tools.Caller,
    alias: str,
    path: str,
    method: str,
    body: Any,
    keep: Keep,
    slot: running.Slot,
) -> research.Fetched:
    request = tools.prepare_backend_request(caller, alias, path, method, body)
    cached = caller.cached_token(alias)  # a reused token needs no worker thread
    jwt: str = (
        cached
        if cached is not None
        else await running.run_blocking(hooks.scoped(caller, lambda: caller.token(alias)), slot, hooks.backend_timeout)
    )
    fetched = await research.fetch(
        caller,
        hooks.kept,
        alias,
        request,
        jwt,
        hooks.backend_timeout,
        keep=keep,
        inline_limit=hooks.inline_bytes,
        quota=hooks.quota,
        keep_limit=hooks.keep_max_bytes,
        total=hooks.total_quota,
    )
    if fetched.status == 401:
        caller.token_refused(alias, jwt)
    return fetched


async def export_from_source(
    hooks: Hooks,
    ctx: Context,
    slot: running.Slot,
    source: str,
    rows_path: str | None,
    arguments: dict[str, Any],
) -> CallToolResult:
    caller = hooks.caller_of(ctx)
    owner, name, size, _ = await running.run_blocking(
        hooks.scoped(caller, lambda: _export_kept(hooks, caller, source, rows_path, arguments)),
        slot,
        hooks.export_timeout,
        "TARVIK_MCP_EXPORT_TIMEOUT",
    )
    return export_result(hooks, owner, name, size)


def _export_kept(
    hooks: Hooks, caller: tools.Caller, source: str, rows_path: str | None, arguments: dict[str, Any]
) -> tuple[str, str, int, int]:
    try:
        with hooks.kept.opened(caller.session_id, source):  # another caller's or a gone handle: no token request
            pass
    except workbooks.WorkbookError as error:
        raise tools.ToolFailure(str(error)) from None
    quota.accepted_first(hooks.folder, caller)  # workbook space only for an accepted session
    return research.export_source(
        hooks.folder,
        hooks.kept,
        caller.session_id,
        hooks.quota,
        source,
        rows_path,
        **arguments,
        total=hooks.total_quota,
    )


def _remove_quietly(hooks: Hooks, caller: tools.Caller, uri: str) -> None:
    try:
        hooks.kept.remove(caller.session_id, uri)
    except (workbooks.WorkbookError, OSError):
        pass


def register(server: MCPServer, hooks: Hooks) -> None:
    """Add ``export_research``, ``remove_file``, the kept responses as resources, and the
    caller's own files to ``resources/list``."""

    @server.tool(
        name="export_research",
        annotations=ToolAnnotations(
            read_only_hint=False, destructive_hint=True, idempotent_hint=False, open_world_hint=True
        ),
    )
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

        async def work(slot: running.Slot) -> Any:
            caller = hooks.caller_of(ctx)
            tools.check_export_arguments(output_name, [], params, words)
            fetched = await _fetch(hooks, caller, alias, path, method, body, True, slot)
            if fetched.kept_id is None or fetched.owner is None:
                raise tools.ToolFailure(f"the response of {alias} (status {fetched.status}) is not JSON")
            uri = kept.response_uri(fetched.owner, fetched.kept_id)
            try:
                if not 200 <= fetched.status < 300:
                    raise tools.ToolFailure(f"{alias} answered status {fetched.status}; nothing was exported")
                arguments: dict[str, Any] = dict(
                    scenario=scenario,
                    output_name=output_name,
                    site=site,
                    period=period,
                    params=params if params is not None else research.query_params(path, body),
                    words=words,
                )
                owner, name, size, count = await running.run_blocking(
                    hooks.scoped(caller, lambda: _export_kept(hooks, caller, uri, None, arguments)),
                    slot,
                    hooks.export_timeout,
                    "TARVIK_MCP_EXPORT_TIMEOUT",
                )
            finally:
                await anyio.to_thread.run_sync(_remove_quietly, hooks, caller, uri)
            return export_result(hooks, owner, name, size, rows=count)

        return cast(ResearchExport, await hooks.guarded(work))

    @server.tool(
        name="remove_file",
        annotations=ToolAnnotations(read_only_hint=False, destructive_hint=True, idempotent_hint=False),
    )
    async def remove_file(ctx: Context, uri: str) -> Removed:
        """Remove one of the caller's own workbooks or kept responses, by the link a tool gave
        (tarvik://workbooks/... or tarvik://responses/...; resources/list shows them all). Frees
        its bytes from the caller's quota."""

        async def work(slot: running.Slot) -> Any:
            caller = hooks.caller_of(ctx)
            size = await running.run_blocking(lambda: hooks.kept.remove(caller.session_id, uri), slot, None)
            return {"removed": uri, "size": size}

        return cast(Removed, await hooks.guarded(work))

    @server.resource(
        kept.RESPONSE_PREFIX + "{owner}/{response_id}",
        name="kept response",
        description="A backend response kept for the caller by backend_request; other callers are refused.",
        mime_type=kept.JSON_MIME,
    )
    async def read_response(owner: str, response_id: str, ctx: Context) -> str:
        try:
            slot = hooks.slots.take()
        except running.Busy as busy:
            raise ResourceError(str(busy)) from None
        try:
            caller = hooks.caller_of(ctx)
            uri = kept.response_uri(owner, response_id)
            return cast(
                str,
                await running.run_blocking(
                    lambda: hooks.kept.read(caller.session_id, uri, tools.MAX_RESPONSE_BYTES), slot, None
                ),
            )
        except (tools.ToolFailure, workbooks.WorkbookError) as failure:
            raise ResourceError(tools.describe(failure)) from None
        finally:
            slot.release()

    async def list_own_files(ctx: Any, call_next: Callable[[Any], Awaitable[Any]]) -> Any:
        """Middleware: ``resources/list`` shows the caller's own workbooks and kept responses."""
        result = await call_next(ctx)
        if ctx.method != "resources/list":
            return result
        try:
            caller = hooks.caller_of(SimpleNamespace(headers=getattr(ctx.request, "headers", None)))
            files = await anyio.to_thread.run_sync(hooks.kept.files, caller.session_id)
        except (tools.ToolFailure, workbooks.WorkbookError, OSError):
            return result
        listed = [{"uri": item.uri, "name": item.name, "mimeType": item.mime_type, "size": item.size} for item in files]
        if isinstance(result, dict):
            result.setdefault("resources", []).extend(listed)
            return result
        dumped = result.model_dump(by_alias=True, exclude_none=True)
        dumped.setdefault("resources", []).extend(listed)
        return dumped

    server.middleware.append(list_own_files)
