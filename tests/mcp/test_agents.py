"""Research results that stay on the server, through the SDK's own client: kept responses and
their summaries, workbooks exported from them and in one step, the caller's own files listed and
removed, and the age limit."""

from __future__ import annotations

import base64
import gzip
import json
import os
import re
import subprocess
import time
import zipfile
from pathlib import Path
from typing import Any

import anyio
import pytest
from mcp_types import BlobResourceContents, TextResourceContents

from tests.support.research_backend import ResearchBackend, research_rows
from tests.support.tool_backend import PYTHON, login, subprocess_env

from .conftest import HttpServer, error_text, research_backend, stdio_session, structured

LIMIT = 16 * 1024
ROW_COUNT = 50_000
SESSION_A = {"X-Tarvik-Session": "session-of-caller-a"}
SESSION_B = {"X-Tarvik-Session": "session-of-caller-b"}


backend = pytest.fixture(research_backend, name="backend")  # the home's systems answer research requests


def wire_size(result: Any) -> int:
    """The bytes of a tool result as the client receives it."""
    return len(result.model_dump_json(by_alias=True, exclude_none=True).encode())


async def workbook_bytes(client: Any, uri: str) -> bytes:
    (content,) = (await client.read_resource(uri)).contents
    assert isinstance(content, BlobResourceContents)
    return base64.b64decode(content.blob)


async def response_json(client: Any, uri: str) -> Any:
    (content,) = (await client.read_resource(uri)).contents
    assert isinstance(content, TextResourceContents) and content.mime_type == "application/json"
    return json.loads(content.text)


def link_of(result: Any) -> str:
    (link,) = [block for block in result.content if block.type == "resource_link"]
    return str(link.uri)


def members(path: Path) -> dict[str, bytes]:
    """A workbook's parts, the times it was made aside."""
    with zipfile.ZipFile(path) as archive:
        parts = {name: archive.read(name) for name in archive.namelist()}
    parts["docProps/core.xml"] = re.sub(rb"\d{4}-\d\d-\d\dT[\d:]+Z", b"TIME", parts["docProps/core.xml"])
    return parts


def cli_export(home: Path, body: Path, output: Path, *args: str) -> None:
    done = subprocess.run(
        [PYTHON, "-m", "tarvik", "export", str(body), "-o", str(output), "-q", *args],
        env=subprocess_env(home),
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert done.returncode == 0, done.stderr


def caller_files(home: Path) -> list[str]:
    """Every file in the HTTP callers' folders."""
    exports = home / "exports"
    return sorted(
        str(path.relative_to(exports))
        for path in exports.glob("*/*")
        if path.is_file() and path.name != ".tarvik-export.lock"
    )


def test_a_large_research_result_goes_to_a_workbook_without_passing_through_the_model(
    home: Path, tmp_path: Path, backend: ResearchBackend, server: HttpServer
) -> None:
    body = json.dumps({"code": "OK", "data": {"total": ROW_COUNT, "items": research_rows(ROW_COUNT)}}).encode()
    backend.research_body = body
    (tmp_path / "body.json").write_bytes(body)
    cli_export(
        home,
        tmp_path / "body.json",
        tmp_path / "cli.xlsx",
        "--scenario",
        "keyword-miner",
        "--params",
        '{"keyword": "lamp"}',
    )
    results: list[Any] = []

    async def scenario() -> None:
        async with server.session(**SESSION_A) as client:
            fetched = await client.call_tool("backend_request", {"alias": "erp", "path": "research?keyword=lamp"})
            results.append(fetched)
            summary = structured(fetched)
            assert summary["status"] == 200 and summary["size"] == len(body)
            assert summary["rows"] == {"path": "data.items", "count": ROW_COUNT, "fields": list(research_rows(1)[0])}
            assert summary["sample"] == research_rows(5)
            assert summary["source"] == link_of(fetched)
            assert summary["source"].startswith("tarvik://responses/")
            # Too large to read in one message: the refusal says what to do instead.
            with pytest.raises(Exception, match="export_xlsx"):
                await client.read_resource(summary["source"])

            arguments = {"source": summary["source"], "scenario": "keyword-miner", "output_name": "lamp.xlsx"}
            exported = await client.call_tool("export_xlsx", dict(arguments, params={"keyword": "lamp"}))
            results.append(exported)
            (tmp_path / "two-calls.xlsx").write_bytes(await workbook_bytes(client, link_of(exported)))

            one_step = await client.call_tool(
                "export_research",
                {
                    "alias": "erp",
                    "path": "research?keyword=lamp",
                    "scenario": "keyword-miner",
                    "output_name": "one.xlsx",
                },
            )
            results.append(one_step)
            assert structured(one_step)["rows"] == ROW_COUNT
            (tmp_path / "one-call.xlsx").write_bytes(await workbook_bytes(client, link_of(one_step)))

            # Only the response kept on purpose is left beside the two workbooks.
            listed = (await client.list_resources()).resources
            assert sorted(item.name for item in listed) == sorted(
                ["lamp.xlsx", "one.xlsx", f"response {summary['source'].rsplit('/', 1)[1]}"]
            )

    anyio.run(scenario)
    assert all(wire_size(result) < LIMIT for result in results), [wire_size(result) for result in results]
    expected = members(tmp_path / "cli.xlsx")
    assert members(tmp_path / "two-calls.xlsx") == expected
    assert members(tmp_path / "one-call.xlsx") == expected


def test_kept_responses_belong_to_their_caller_alone(home: Path, backend: ResearchBackend, server: HttpServer) -> None:
    backend.research_body = json.dumps(research_rows(400)).encode()

    async def scenario() -> None:
        async with server.session(**SESSION_A) as first:
            source = structured(await first.call_tool("backend_request", {"alias": "erp", "path": "research"}))[
                "source"
            ]
        before = caller_files(home)
        owner, response_id = source[len("tarvik://responses/") :].split("/")
        async with server.session(**SESSION_B) as second:
            other = {"scenario": "keyword-miner", "output_name": "stolen.xlsx"}
            refusals = {
                "another caller's": source,
                "unknown": f"tarvik://responses/{owner}/{response_id[:8]}{'0' * 16}",
                "expired": f"tarvik://responses/{owner}/00000001{response_id[8:]}",
                "malformed": f"tarvik://responses/{owner}/../{response_id}",
                "a workbook link": f"tarvik://workbooks/{owner}/x.xlsx",
            }
            texts = {
                kind: error_text(await second.call_tool("export_xlsx", dict(other, source=uri)))
                for kind, uri in refusals.items()
            }
            assert "another caller" in texts["another caller's"]
            with pytest.raises(Exception, match="another caller"):
                await second.read_resource(source)
            assert "another caller" in error_text(await second.call_tool("remove_file", {"uri": source}))
            assert [item.uri for item in (await second.list_resources()).resources] == []
        async with server.session(**SESSION_A) as first:
            mine = dict(other, source=f"tarvik://responses/{owner}/{response_id[:8]}{'0' * 16}")
            assert "no kept response" in error_text(await first.call_tool("export_xlsx", mine))
            mine["source"] = f"tarvik://responses/{owner}/00000001{response_id[8:]}"
            assert "expired" in error_text(await first.call_tool("export_xlsx", mine))
        assert caller_files(home) == before  # nothing written for any refusal
        assert all(texts.values())

    anyio.run(scenario)


@pytest.mark.parametrize(
    ("keep", "body", "kept"),
    [
        ("auto", json.dumps(research_rows(3)).encode(), False),  # small: inline
        ("auto", json.dumps(research_rows(400)).encode(), True),
        (True, json.dumps(research_rows(3)).encode(), True),
        (False, json.dumps(research_rows(400)).encode(), False),
        ("auto", b"not json " * 4000, False),  # text is never kept
        (True, b"{broken json" + b" " * 40000, False),  # looks like JSON, is not: handed back as text
    ],
)
def test_keep_decides_between_the_body_and_a_summary(
    home: Path, tmp_path: Path, backend: ResearchBackend, keep: Any, body: bytes, kept: bool
) -> None:
    backend.research_body = body
    login(home)

    async def scenario() -> None:
        with (tmp_path / "server.log").open("w") as errlog:
            async with stdio_session(home, errlog) as client:
                result = structured(
                    await client.call_tool("backend_request", {"alias": "erp", "path": "research", "keep": keep})
                )
                assert ("source" in result) is kept
                if not kept:
                    try:
                        expected: Any = json.loads(body)
                    except ValueError:
                        expected = body.decode()
                    assert result == {"status": 200, "body": expected}
                listed = (await client.list_resources()).resources
                assert len([item for item in listed if item.uri.startswith("tarvik://responses/")]) == int(kept)

    anyio.run(scenario)


def test_rows_elsewhere_are_found_by_rows_path(home: Path, tmp_path: Path, backend: ResearchBackend) -> None:
    backend.research_body = json.dumps({"result": {"list": research_rows(300)}, "pad": "x" * LIMIT}).encode()
    login(home)

    async def scenario() -> None:
        with (tmp_path / "server.log").open("w") as errlog:
            async with stdio_session(home, errlog) as client:
                summary = structured(await client.call_tool("backend_request", {"alias": "erp", "path": "research"}))
                assert summary["rows"] is None and "rows_path" in summary["note"]
                arguments = {"source": summary["source"], "scenario": "keyword-miner", "output_name": "deep.xlsx"}
                text = error_text(await client.call_tool("export_xlsx", dict(arguments, rows_path="result.nothing")))
                assert "result.nothing" in text or "rows" in text
                assert not (home / "exports" / "deep.xlsx").exists()
                done = structured(await client.call_tool("export_xlsx", dict(arguments, rows_path="result.list")))
                assert done["filename"] == "deep.xlsx"
                # Exactly one of rows and source.
                both = dict(arguments, rows=research_rows(1))
                assert "exactly one" in error_text(await client.call_tool("export_xlsx", both))
                neither = {"scenario": "keyword-miner", "output_name": "none.xlsx"}
                assert "exactly one" in error_text(await client.call_tool("export_xlsx", neither))

    anyio.run(scenario)


def test_summaries_stay_small_whatever_the_rows_hold(home: Path, tmp_path: Path, backend: ResearchBackend) -> None:
    wide = [{f"field_{column:04d}": "v" * 300 for column in range(2000)} for _ in range(6)]
    login(home)
    nested = [
        {"keyword": "x" * 50_000, "deep": [[list(range(100))] * 50], "more": {str(n): n for n in range(5000)}}
    ] * 6
    for rows in (wide, nested):
        backend.research_body = json.dumps({"data": rows}).encode()

        async def scenario() -> None:
            with (tmp_path / "server.log").open("w") as errlog:
                async with stdio_session(home, errlog) as client:
                    result = await client.call_tool("backend_request", {"alias": "erp", "path": "research"})
                    assert wire_size(result) < LIMIT
                    assert structured(result)["rows"]["count"] == 6

        anyio.run(scenario)


def test_kept_bodies_are_bounded_redacted_and_share_the_quota(
    home: Path, tmp_path: Path, backend: ResearchBackend
) -> None:
    backend.padding = 100_000
    backend.research_body = gzip.compress(json.dumps(research_rows(20_000)).encode())
    backend.research_headers = {"Content-Encoding": "gzip"}
    server = HttpServer(home, tmp_path / "server.log", TARVIK_MCP_KEEP_MAX_MB="1", TARVIK_EXPORT_QUOTA_MB="2")
    try:

        async def scenario() -> None:
            async with server.session(**SESSION_A) as client:
                # A reflected token and session are redacted in the kept file too.
                reflected = structured(await client.call_tool("backend_request", {"alias": "erp", "path": "whoami"}))
                assert (await response_json(client, reflected["source"]))["authorization"] == "Bearer [redacted]"
                # Over the kept bound: one line, and no partial file stays.
                text = error_text(await client.call_tool("backend_request", {"alias": "erp", "path": "research"}))
                assert "TARVIK_MCP_KEEP_MAX_MB" in text
                # Kept responses fill the quota that workbooks share; removing one frees it.
                sources = []
                for _ in range(30):
                    result = await client.call_tool("backend_request", {"alias": "erp", "path": "whoami"})
                    if result.is_error:
                        assert "remove old workbooks or kept responses first" in error_text(result)
                        break
                    sources.append(structured(result)["source"])
                else:
                    raise AssertionError("the quota was never reached")
                export = {"rows": research_rows(10_000), "scenario": "keyword-miner", "output_name": "a.xlsx"}
                assert "quota" in error_text(await client.call_tool("export_xlsx", export))
                for source in sources[:5]:
                    assert structured(await client.call_tool("remove_file", {"uri": source}))["removed"] == source
                assert "no kept response" in error_text(await client.call_tool("remove_file", {"uri": sources[0]}))
                structured(await client.call_tool("export_xlsx", export))

        anyio.run(scenario)
    finally:
        log = server.close()
    assert not [name for name in caller_files(home) if name.endswith(".part")]
    kept = [path for path in (home / "exports").glob("*/.tarvik-response-*.json")]
    assert kept and all(
        b"eyJ" not in path.read_bytes() and b"session-of-caller-a" not in path.read_bytes() for path in kept
    )
    assert "Traceback" not in log


def test_old_files_are_removed_after_keep_hours(home: Path, tmp_path: Path, backend: ResearchBackend) -> None:
    backend.research_body = json.dumps(research_rows(400)).encode()
    server = HttpServer(home, tmp_path / "server.log", TARVIK_MCP_KEEP_HOURS="0.001")  # 3.6 s
    try:

        async def scenario() -> None:
            async with server.session(**SESSION_A) as client:
                source = structured(await client.call_tool("backend_request", {"alias": "erp", "path": "research"}))[
                    "source"
                ]
                export = {"rows": research_rows(3), "scenario": "keyword-miner", "output_name": "old.xlsx"}
                structured(await client.call_tool("export_xlsx", export))
                assert len((await client.list_resources()).resources) == 2
                await anyio.sleep(4.5)
                text = error_text(await client.call_tool("export_xlsx", {**export, "rows": None, "source": source}))
                assert "expired" in text and "TARVIK_MCP_KEEP_HOURS" in text
                assert (await client.list_resources()).resources == []

        anyio.run(scenario)
    finally:
        server.close()
    # Only the note that a backend accepted the session stays.
    assert [name.rsplit("/", 1)[1] for name in caller_files(home)] == [".tarvik-accepted"]


def test_local_workbooks_stay_and_kept_responses_go(home: Path, tmp_path: Path, backend: ResearchBackend) -> None:
    backend.research_body = json.dumps(research_rows(400)).encode()
    login(home)
    exports = home / "exports"
    exports.mkdir(parents=True)
    (exports / "mine.xlsx").write_bytes(b"a workbook of the user's")
    stale = exports / ".tarvik-response-00000001aaaaaaaaaaaaaaaa.json"
    stale.write_bytes(b"[]")
    long_ago = time.time() - 30 * 24 * 3600
    for path in (exports / "mine.xlsx", stale):
        os.utime(path, (long_ago, long_ago))

    async def scenario() -> None:
        with (tmp_path / "server.log").open("w") as errlog:
            async with stdio_session(home, errlog) as client:
                structured(await client.call_tool("backend_request", {"alias": "erp", "path": "research"}))
                names = [item.name for item in (await client.list_resources()).resources]
                assert "mine.xlsx" in names and len(names) == 2

    anyio.run(scenario)
    assert (exports / "mine.xlsx").exists() and not stale.exists()
