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

from tarvik.mcp import tools
from tarvik.mcp.kept import KeptStore, KeptWriter, response_uri
from tarvik.mcp.tools import REDACTED, Caller, ToolFailure, describe
from tarvik.mcp.workbooks import ExportFolder, WorkbookError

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
    headers = {"Authorization": f"Bearer {jwt}", "Accept": "application/json", "Accept-Encoding": "gzip, deflate"}
    if content is not None:
        headers["Content-Type"] = "application/json"
    inline_max = tools.MAX_RESPONSE_BYTES
    too_big = f"the response of {alias} exceeds {inline_max} bytes"
    redactor = StreamRedactor(caller.secrets())
    buffer = bytearray()
    writer: KeptWriter | None = None
    size = received = 0
    first: int | None = None

    def start_keeping() -> KeptWriter:
        kept = store.writer(caller.session_id, quota, keep_limit, total)
        try:
            kept.write(redactor.feed(bytes(buffer)))
        except BaseException:
            kept.close()
            raise
        buffer.clear()
        return kept

    try:
        with anyio.fail_after(deadline):
            async with tools._client(deadline) as client:
                async with client.stream(verb, url, headers=headers, content=content) as response:
                    inflater = tools._inflater(response.headers.get("content-encoding", ""))
                    content_type = response.headers.get("content-type", "")
                    async for chunk in response.aiter_raw():
                        received += len(chunk)
                        keeping = keep is not False and _json_like(content_type, first) is not False
                        limit = max(keep_limit, inline_max) if keeping else inline_max
                        if received > limit:
                            raise ToolFailure(too_big if limit == inline_max else _kept_too_big(alias, limit))
                        if inflater is not None:
                            chunk = inflater.feed(chunk, limit - size)
                        size += len(chunk)
                        if size > limit:
                            raise ToolFailure(too_big if limit == inline_max else _kept_too_big(alias, limit))
                        if first is None:
                            stripped = chunk.lstrip(_WHITESPACE)
                            first = stripped[0] if stripped else None
                        if writer is not None:
                            writer.write(redactor.feed(chunk))
                            continue
                        buffer += chunk
                        looks = _json_like(content_type, first)
                        if keep is not False and looks and (keep is True or len(buffer) > inline_limit):
                            writer = start_keeping()
                        elif len(buffer) > inline_max:
                            raise ToolFailure(too_big)
                    if inflater is not None:
                        rest = inflater.finish()
                        size += len(rest)
                        if writer is not None:
                            writer.write(redactor.feed(rest))
                        else:
                            buffer += rest
                    status = response.status_code
                    charset = response.charset_encoding or "utf-8"
                    if writer is None and keep is not False and _json_like(content_type, first):
                        if keep is True or len(buffer) > inline_limit:
                            writer = start_keeping()
                    if writer is not None:
                        writer.write(redactor.finish())
                        kept_writer = writer
                        kept_id = await anyio.to_thread.run_sync(kept_writer.commit)
                        return Fetched(status, size, owner=kept_writer.owner, kept_id=kept_id)
    except TimeoutError:
        raise ToolFailure(f"request to {alias} took longer than {deadline:g} s (TARVIK_BACKEND_TIMEOUT)") from None
    except tools.zlib.error:
        raise ToolFailure(f"the response of {alias} is not validly compressed") from None
    except httpx.HTTPError as error:
        raise ToolFailure(caller.redact(f"request to {alias} failed: {describe(error)}")) from None
    finally:
        if writer is not None:
            writer.close()
    return Fetched(status, size, body=tools.decode_body(caller, buffer, charset))


def _kept_too_big(alias: str, limit: int) -> str:
    return f"the response of {alias} exceeds {limit} bytes, the most kept (TARVIK_MCP_KEEP_MAX_MB)"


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
        return " ".join(str(error).split())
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
    scenario: str,
    output_name: str,
    site: str = "US",
    period: str = "30d",
    params: Any = None,
    words: Any = None,
    total: int | None = None,
) -> tuple[str, str, int, int]:
    """Export the kept response ``source`` as ``output_name`` into the caller's folder, streamed
    from the stored file; (owner, name, size, rows). Nothing is written for a handle of another
    caller, an unknown or an expired one."""
    from tarvik.seller_sprite.domain.exceptions import SellerSpriteConfigError
    from tarvik.seller_sprite.export import roads
    from tarvik.seller_sprite.export.row_stream import RowsShapeError

    name = tools.check_export_arguments(output_name, [], params, words)
    if rows_path is not None and (not isinstance(rows_path, str) or not rows_path):
        raise ToolFailure("rows_path must be a dotted path to the list of rows, such as data.items")
    counted: list[int] = []
    try:
        with store.opened(session_id, source) as fd:

            def produce(path: Path) -> None:
                try:
                    roads.export_workbook(
                        source=fd,
                        rows_path=rows_path,
                        output_path=path,
                        scenario=scenario,
                        site=site,
                        period=period,
                        params=params,
                        words=words,
                        progress=lambda done, total: counted.append(total),
                    )
                except json.JSONDecodeError as error:
                    raise ToolFailure(f"the kept response is not valid JSON: {error}") from None
                except RowsShapeError as error:
                    raise ToolFailure(f"no rows in the kept response: {describe_plain(error)}") from None
                except OSError as error:
                    raise ToolFailure(f"cannot write {name}: {error.strerror or type(error).__name__}") from None
                except (ValueError, TypeError, KeyError, OverflowError, RecursionError) as error:
                    raise ToolFailure(f"rows cannot be exported: {describe(error)}") from None
                except SellerSpriteConfigError as error:
                    raise ToolFailure(str(error)) from None

            owner, size = folder.write(session_id, name, produce, quota, total)
    except WorkbookError as error:
        raise ToolFailure(str(error)) from None
    except OSError as error:
        raise ToolFailure(f"cannot write {name}: {error.strerror or type(error).__name__}") from None
    return owner, name, size, counted[-1] if counted else 0


def describe_plain(error: BaseException) -> str:
    return " ".join(str(error).split())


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
