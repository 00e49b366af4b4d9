"""Research results that stay on the server: a large JSON response is kept for its caller and
summed up in the tool result, and a workbook is exported from a kept response by streaming the
stored file through the native export, so rows never pass through a tool argument or result.

The body is read as it arrives. Up to the inline limit it is held in memory; past it (or from the
start with ``keep=True``) a JSON body goes to a file in the caller's folder, chunk by chunk, with
the caller's secrets replaced as it passes, and is never held whole in memory.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any
from urllib.parse import parse_qsl, urlsplit

import anyio
import anyio.to_thread
import httpx

from tarvik.commands.common import one_line
from tarvik.mcp import tools
from tarvik.mcp.kept import KeptStore, KeptWriter, response_uri
from tarvik.mcp.tools import REDACTED, Caller, ToolFailure, describe
from tarvik.mcp.workbooks import ExportFolder

SAMPLE_ROWS = 5
SAMPLE_BYTES = 4 * 1024
_CLIPPED_TEXT = 200
_CLIPPED_VALUE = 512
_WHITESPACE = b" \t\r\n"


class StreamRedactor:
    """Replaces the caller's secrets in a byte stream fed in pieces: a secret split across two
    pieces is still found, since the last bytes of each piece wait for the next."""

    def __init__(self, secrets: list[str]) -> None:
        forms: set[bytes] = set()
        for secret in secrets:
            forms.add(secret.encode("utf-8", "surrogatepass"))
            forms.add(json.dumps(secret)[1:-1].encode("ascii"))  # as a JSON string holds it
            forms.add(json.dumps(secret, ensure_ascii=False)[1:-1].encode("utf-8", "surrogatepass"))
        ordered = sorted((form for form in forms if form), key=len, reverse=True)
        self._pattern = re.compile(b"|".join(re.escape(form) for form in ordered)) if ordered else None
        self._hold = max((len(form) for form in ordered), default=1) - 1
        self._tail = b""

    def feed(self, data: bytes) -> bytes:
        if self._pattern is None:
            return data
        text = self._pattern.sub(REDACTED.encode("ascii"), self._tail + data)
        if self._hold == 0:
            self._tail = b""
            return text
        self._tail = text[-self._hold :]
        return text[: -self._hold]

    def finish(self) -> bytes:
        tail, self._tail = self._tail, b""
        return tail


@dataclass
class Fetched:
    """A backend response: inline (``body``) or kept (``kept_id`` in ``owner``'s folder)."""

    status: int
    size: int
    body: Any = None
    owner: str | None = None
    kept_id: str | None = None


def _json_like(content_type: str, first: int | None) -> bool | None:
    """Whether a body looks like JSON: by its media type, else by its first byte (None: not yet known)."""
    media = content_type.split(";", 1)[0].strip().lower()
    if media == "application/json" or media.endswith("+json"):
        return True
    if first is None:
        return None
    return first in b"{["


class _Intake:
    """A response body as it arrives: held in memory, or, once it is to be kept, written to a file
    in the caller's folder with the caller's secrets replaced."""

    def __init__(
        self,
        caller: Caller,
        store: KeptStore,
        alias: str,
        keep: Any,
        inline_limit: int,
        quota: int,
        keep_limit: int,
        total: int | None,
    ) -> None:
        self.caller, self.store, self.alias, self.keep = caller, store, alias, keep
        self.inline_limit, self.quota, self.keep_limit, self.total = inline_limit, quota, keep_limit, total
        self.redactor = StreamRedactor(caller.secrets())
        self.buffer = bytearray()
        self.writer: KeptWriter | None = None
        self.size = self.received = 0
        self.first: int | None = None
        self.content_type = ""

    def _looks_json(self) -> bool | None:
        return _json_like(self.content_type, self.first)

    def _limit(self) -> int:
        keeping = self.keep is not False and self._looks_json() is not False
        return max(self.keep_limit, tools.MAX_RESPONSE_BYTES) if keeping else tools.MAX_RESPONSE_BYTES

    def _too_big(self, limit: int) -> ToolFailure:
        if limit == tools.MAX_RESPONSE_BYTES:
            return ToolFailure(f"the response of {self.alias} exceeds {limit} bytes")
        return ToolFailure(
            f"the response of {self.alias} exceeds {limit} bytes, the most kept (TARVIK_MCP_KEEP_MAX_MB)"
        )

    def _keep_now(self) -> bool:
        wanted = self.keep is True or len(self.buffer) > self.inline_limit
        return self.writer is None and self.keep is not False and bool(self._looks_json()) and wanted

    def _start_keeping(self) -> None:
        writer = self.store.writer(self.caller.session_id, self.quota, self.keep_limit, self.total)
        try:
            writer.write(self.redactor.feed(bytes(self.buffer)))
        except BaseException:
            writer.close()
            raise
        self.buffer.clear()
        self.writer = writer

    def take(self, chunk: bytes, inflater: Any) -> None:
        self.received += len(chunk)
        limit = self._limit()
        if self.received > limit:
            raise self._too_big(limit)
        if inflater is not None:
            chunk = inflater.feed(chunk, limit - self.size)
        self.size += len(chunk)
        if self.size > limit:
            raise self._too_big(limit)
        if self.first is None:
            stripped = chunk.lstrip(_WHITESPACE)
            self.first = stripped[0] if stripped else None
        if self.writer is not None:
            self.writer.write(self.redactor.feed(chunk))
            return
        self.buffer += chunk
        if self._keep_now():
            self._start_keeping()
        elif len(self.buffer) > tools.MAX_RESPONSE_BYTES:
            raise self._too_big(tools.MAX_RESPONSE_BYTES)

    def rest(self, data: bytes) -> None:
        """The last bytes the decoder gives back at the end."""
        self.size += len(data)
        if self.writer is not None:
            self.writer.write(self.redactor.feed(data))
        else:
            self.buffer += data

    async def commit(self) -> tuple[str, str] | None:
        """(owner, id) of the kept body, or None when it stays in memory."""
        if self._keep_now():
            self._start_keeping()
        writer = self.writer
        if writer is None:
            return None
        writer.write(self.redactor.finish())
        kept_id = await anyio.to_thread.run_sync(writer.commit)
        return writer.owner, kept_id

    def close(self) -> None:
        if self.writer is not None:
            self.writer.close()


async def fetch(
    caller: Caller,
    store: KeptStore,
    alias: str,
    request: tuple[str, str, Any],
    jwt: str,
    deadline: float,
    *,
    keep: Any,
    inline_limit: int,
    quota: int,
    keep_limit: int,
    total: int | None = None,
) -> Fetched:
    """Send the request and read the answer within ``deadline`` seconds; keep the body for the
    caller when it is JSON and ``keep`` is True, or "auto" and the body is over ``inline_limit``."""
    verb, url, content = request
    intake = _Intake(caller, store, alias, keep, inline_limit, quota, keep_limit, total)
    try:
        with anyio.fail_after(deadline):
            async with tools._client(deadline) as client:
                headers = tools.request_headers(jwt, content)
                async with client.stream(verb, url, headers=headers, content=content) as response:
                    inflater = tools._inflater(response.headers.get("content-encoding", ""))
                    intake.content_type = response.headers.get("content-type", "")
                    async for chunk in response.aiter_raw():
                        intake.take(chunk, inflater)
                    if inflater is not None:
                        intake.rest(inflater.finish())
                    status = response.status_code
                    charset = response.charset_encoding or "utf-8"
                    kept_as = await intake.commit()
                    if kept_as is not None:
                        return Fetched(status, intake.size, owner=kept_as[0], kept_id=kept_as[1])
    except TimeoutError:
        raise ToolFailure(f"request to {alias} took longer than {deadline:g} s (TARVIK_BACKEND_TIMEOUT)") from None
    except tools.zlib.error:
        raise ToolFailure(f"the response of {alias} is not validly compressed") from None
    except httpx.HTTPError as error:
        raise ToolFailure(caller.redact(f"request to {alias} failed: {describe(error)}")) from None
    finally:
        intake.close()
    return Fetched(status, intake.size, body=tools.decode_body(caller, intake.buffer, charset))


# -- the summary of a kept response ------------------------------------------------------------


def _clip(value: Any) -> Any:
    """A sample value cut to a readable size: long texts shortened, large containers named."""
    if isinstance(value, str):
        return value if len(value) <= _CLIPPED_TEXT else value[:_CLIPPED_TEXT] + "…"
    if isinstance(value, (list, dict)):
        clipped: Any = (
            [_clip(item) for item in value]
            if isinstance(value, list)
            else {key: _clip(item) for key, item in value.items()}
        )
        if len(json.dumps(clipped, ensure_ascii=False)) <= _CLIPPED_VALUE:
            return clipped
        return f"<list of {len(value)} items>" if isinstance(value, list) else f"<object with {len(value)} keys>"
    return value


def _size(value: Any) -> int:
    return len(json.dumps(value, ensure_ascii=False).encode("utf-8"))


def scan_rows(fd: int, rows_path: str | None = None) -> dict[str, Any] | str:
    """What ``tarvik export`` would find in the kept file: the scan, or the one-line reason there are no rows."""
    from tarvik.seller_sprite.export import xlsx
    from tarvik.seller_sprite.export.row_stream import RowsShapeError

    try:
        scan: dict[str, Any] = dict(xlsx._scan_json_rows(fd, rows_path=rows_path, sample=SAMPLE_ROWS))
    except json.JSONDecodeError as error:
        return f"not valid JSON: {error}"
    except (RowsShapeError, RecursionError, ValueError) as error:
        return one_line(error)
    return scan


def summary(status: int, size: int, uri: str, scan: dict[str, Any] | str, budget: int) -> dict[str, Any]:
    """The tool result of a kept response, cut so that its JSON stays within ``budget`` bytes."""
    result: dict[str, Any] = {"status": status, "size": size, "source": uri}
    sample: list[Any] = []
    if isinstance(scan, str):
        result["rows"] = None
        result["note"] = (
            f"kept on the server; no rows found ({scan}): give export_xlsx a rows_path to the list, "
            "or read the source with resources/read"
        )
    else:
        fields = list(scan.get("fields") or [])
        result["rows"] = {"path": scan.get("rows_path", ""), "count": scan.get("count", 0), "fields": fields}
        used = 0
        for row in scan.get("rows") or []:
            clipped = _clip(row)
            used += _size(clipped)
            if sample and used > min(SAMPLE_BYTES, budget // 2):
                break
            sample.append(clipped)
        result["sample"] = sample
        result["note"] = "kept on the server, not shown: pass source to export_xlsx to write the workbook"
    while _size(result) > budget:
        if sample:
            sample.pop()
            continue
        found = result.get("rows")
        if isinstance(found, dict) and found["fields"]:
            found.setdefault("fields_total", len(found["fields"]))
            del found["fields"][len(found["fields"]) // 2 :]
            continue
        break
    return result


async def summarise(store: KeptStore, caller: Caller, fetched: Fetched, inline_limit: int) -> dict[str, Any]:
    """The result of a kept response: its summary, or, when it turned out not to be JSON and is
    small enough, the body itself (the kept file is then removed)."""
    assert fetched.owner is not None and fetched.kept_id is not None
    uri = response_uri(fetched.owner, fetched.kept_id)

    def scan() -> dict[str, Any] | str:
        with store.opened(caller.session_id, uri) as fd:
            return scan_rows(fd)

    scanned = await anyio.to_thread.run_sync(scan)
    if isinstance(scanned, str) and scanned.startswith("not valid JSON"):
        if fetched.size > tools.MAX_RESPONSE_BYTES:
            await anyio.to_thread.run_sync(store.remove, caller.session_id, uri)
            raise ToolFailure(f"the response is not JSON and exceeds {tools.MAX_RESPONSE_BYTES} bytes")

        def take_back() -> str:
            text = store.read(caller.session_id, uri, tools.MAX_RESPONSE_BYTES)
            store.remove(caller.session_id, uri)
            return text

        text = await anyio.to_thread.run_sync(take_back)
        return {"status": fetched.status, "body": caller.redact_value(text)}
    # Two copies go out (the structured result and its text), with the link beside them.
    return summary(fetched.status, fetched.size, uri, scanned, max(256, (inline_limit - 512) // 2))


# -- export from a kept response ---------------------------------------------------------------


def export_source(
    folder: ExportFolder,
    store: KeptStore,
    session_id: str | None,
    quota: int,
    source: Any,
    rows_path: Any,
    arguments: tools.ExportArguments,
    total: int | None = None,
) -> tuple[str, str, int, int]:
    """Export the kept response ``source`` into the caller's folder, with ``arguments`` (checked),
    streamed from the stored file; (owner, name, size, rows). Nothing is written for a handle of
    another caller, an unknown or an expired one."""
    from tarvik.seller_sprite.export import roads
    from tarvik.seller_sprite.export.row_stream import RowsShapeError

    counted: list[int] = []
    name = arguments.output_name
    with tools.export_errors(name), store.opened(session_id, source) as fd:

        def write(path: Path) -> None:
            try:
                roads.export_workbook(
                    source=fd,
                    rows_path=rows_path,
                    output_path=path,
                    settings=arguments.workbook_settings(),
                    progress=lambda done, total: counted.append(total),
                )
            except json.JSONDecodeError as error:
                raise ToolFailure(f"the kept response is not valid JSON: {error}") from None
            except RowsShapeError as error:
                raise ToolFailure(f"no rows in the kept response: {error}") from None

        owner, size = tools.write_workbook(folder, session_id, name, write, quota, total)
    return owner, name, size, counted[-1] if counted else 0


def check_rows_path(rows_path: Any) -> None:
    if rows_path is not None and (not isinstance(rows_path, str) or not rows_path):
        raise ToolFailure("rows_path must be a dotted path to the list of rows, such as data.items")


def query_params(path: str, body: Any) -> dict[str, Any] | None:
    """The parameters of a research request for its sheet title: the query's, else an object body."""
    params: dict[str, Any] = {}
    for key, value in parse_qsl(urlsplit(path).query, keep_blank_values=True):
        if key in params:
            previous = params[key]
            params[key] = [*previous, value] if isinstance(previous, list) else [previous, value]
        else:
            params[key] = value
    if params:
        return params
    return dict(body) if isinstance(body, dict) else None
