"""The MCP server over stdio, driven by the SDK's own client: the tools, their schemas and results,
their refusals, and their failures as one-line tool errors."""

from __future__ import annotations

import base64
from pathlib import Path

import anyio
import openpyxl  # type: ignore[import-untyped]
from mcp_types import BlobResourceContents

from tarvik.auth.store import CredentialStore
from tests.support.tool_backend import SYSTEMS, Backend, login

from .conftest import error_text, stdio_session, structured

ROWS = [{"keyword": "lamp", "searches": 1200}, {"keyword": "desk lamp", "searches": 300}]


def tree(root: Path) -> set[str]:
    return {str(path.relative_to(root)) for path in root.rglob("*")}


def test_tools_schemas_and_the_export(home: Path, tmp_path: Path) -> None:
    log = tmp_path / "server.log"

    async def scenario() -> None:
        with log.open("w") as errlog:
            async with stdio_session(home, errlog) as client:
                tools = {tool.name: tool for tool in (await client.list_tools()).tools}
                assert set(tools) == {
                    "export_xlsx",
                    "export_research",
                    "remove_file",
                    "token_status",
                    "refresh_tokens",
                    "backend_request",
                }
                assert all(tool.output_schema for tool in tools.values())
                export_schema = tools["export_xlsx"].input_schema
                assert set(export_schema["required"]) == {"scenario", "output_name"}
                assert "ctx" not in export_schema["properties"]
                status_hints, request_hints = tools["token_status"].annotations, tools["backend_request"].annotations
                assert status_hints is not None and status_hints.read_only_hint is True
                assert (
                    request_hints is not None
                    and request_hints.open_world_hint is True
                    and request_hints.idempotent_hint is False
                )

                result = await client.call_tool(
                    "export_xlsx",
                    {
                        "rows": ROWS,
                        "scenario": "keyword-miner",
                        "output_name": "lamps.xlsx",
                        "params": {"keyword": "lamp"},
                        "words": [{"keyword": "lamp", "frequency": 2, "percentage": 50.0}],
                    },
                )
                target = (home / "exports" / "lamps.xlsx").resolve()
                assert structured(result) == {"path": str(target), "filename": "lamps.xlsx", "url": target.as_uri()}
                (link,) = [block for block in result.content if block.type == "resource_link"]
                (content,) = (await client.read_resource(link.uri)).contents
                assert isinstance(content, BlobResourceContents)
                assert base64.b64decode(content.blob) == target.read_bytes()
                workbook = openpyxl.load_workbook(target)
                assert workbook.sheetnames[1:] == ["Unique Words"]
                assert workbook.active is not None
                values = [cell.value for row in workbook.active.iter_rows(min_row=2) for cell in row]
                assert "lamp" in values and "desk lamp" in values

                # Bad rows are a tool error, and the server goes on serving.
                text = error_text(
                    await client.call_tool("export_xlsx", {"rows": [1, 2], "scenario": "x", "output_name": "b.xlsx"})
                )
                assert "rows" in text
                assert structured(await client.call_tool("token_status", {})) == {
                    alias: {"valid": False, "expires_in": 0} for alias in SYSTEMS
                }

    anyio.run(scenario)


BAD_NAMES = [
    "../escape.xlsx",
    "../../escape.xlsx",
    "sub/inner.xlsx",
    "..\\escape.xlsx",
    "/tmp/absolute.xlsx",
    "..",
    ".xlsx",
    "notes.txt",
    "book.xlsx/..",
    "",
]


def test_output_name_traversal_writes_nothing(home: Path, tmp_path: Path) -> None:
    exports = tmp_path / "chosen-exports"
    before = tree(tmp_path)

    async def scenario() -> None:
        with (tmp_path / "server.log").open("w") as errlog:
            async with stdio_session(home, errlog, TARVIK_EXPORT_DIR=str(exports)) as client:
                for name in BAD_NAMES:
                    arguments = {"rows": ROWS, "scenario": "keyword-miner", "output_name": name}
                    assert "output_name" in error_text(await client.call_tool("export_xlsx", arguments)), name
                # A good name lands in the chosen folder.
                arguments = {"rows": ROWS, "scenario": "keyword-miner", "output_name": "ok.xlsx"}
                assert structured(await client.call_tool("export_xlsx", arguments))["path"] == str(
                    (exports / "ok.xlsx").resolve()
                )

    anyio.run(scenario)
    assert tree(tmp_path) - before == {
        "server.log",
        "chosen-exports",
        "chosen-exports/ok.xlsx",
        "chosen-exports/.tarvik-export.lock",
    }
    assert not Path("/tmp/absolute.xlsx").exists()


def test_backend_request_carries_the_bearer_token_and_stays_on_the_system(
    home: Path, tmp_path: Path, backend: Backend
) -> None:
    login(home, "session-local")
    log = tmp_path / "server.log"
    other = f"{backend.url}/wms/secret"
    refused_paths = [
        other,
        "//127.0.0.1/wms/secret",
        f"//{backend.url.split('//')[1]}/wms/secret",
        "../wms/secret",
        "a/../../wms/secret",
        "%2e%2e/wms/secret",
        "a/%2E%2E/%2e%2e/wms/secret",
        "https://example.invalid/",
        "http:wms/secret",
        "a\\..\\..\\wms",
    ]

    async def scenario() -> None:
        with log.open("w") as errlog:
            async with stdio_session(home, errlog) as client:
                result = structured(
                    await client.call_tool(
                        "backend_request",
                        {"alias": "erp", "path": "/orders?page=2", "method": "post", "body": {"n": 1}},
                    )
                )
                assert result == {
                    "status": 200,
                    "body": {"method": "POST", "path": "/erp/orders?page=2", "body": {"n": 1}},
                }
                stored = CredentialStore(home).load()["tokens"]["erp-key"]["jwt"]
                (data_request,) = backend.requests(tokens=False)
                assert data_request.headers["Authorization"] == f"Bearer {stored}"
                assert stored.startswith("jwt-erp-session-local-")

                # Paths that could leave the system: refused before any request, token included.
                seen = len(backend.requests())
                for path in refused_paths:
                    assert "path" in error_text(
                        await client.call_tool("backend_request", {"alias": "erp", "path": path})
                    ), path
                assert "method" in error_text(
                    await client.call_tool("backend_request", {"alias": "erp", "path": "x", "method": "TRACE"})
                )
                assert "nope" in error_text(await client.call_tool("backend_request", {"alias": "nope", "path": "x"}))
                assert len(backend.requests()) == seen

                # A redirect is handed back, not followed; text comes back as text; size is capped.
                moved = structured(await client.call_tool("backend_request", {"alias": "erp", "path": "moved"}))
                assert moved["status"] == 302
                text = structured(await client.call_tool("backend_request", {"alias": "erp", "path": "text"}))
                assert text == {"status": 200, "body": "plain words"}
                backend.big_body = b'"' + b"x" * (5 * 1024 * 1024) + b'"'
                assert "exceeds" in error_text(
                    await client.call_tool("backend_request", {"alias": "erp", "path": "big", "keep": False})
                )

    anyio.run(scenario)
    jwt = CredentialStore(home).load()["tokens"]["erp-key"]["jwt"]
    server_log = log.read_text()
    assert jwt not in server_log and "session-local" not in server_log
    assert "Traceback" not in server_log


def test_token_tools_and_their_failures(home: Path, tmp_path: Path, backend: Backend) -> None:
    log = tmp_path / "server.log"

    async def scenario() -> None:
        with log.open("w") as errlog:
            async with stdio_session(home, errlog) as client:
                # Not logged in: one-line tool errors naming the login command.
                for arguments in ({}, {"alias": "erp"}):
                    assert "tarvik auth login" in error_text(await client.call_tool("refresh_tokens", arguments))
                assert "tarvik auth login" in error_text(
                    await client.call_tool("backend_request", {"alias": "erp", "path": "x"})
                )
                assert backend.requests() == []

                login(home, "session-local")
                backend.status["wms"] = 503
                assert "503" in error_text(await client.call_tool("refresh_tokens", {"alias": "wms"}))
                report = structured(await client.call_tool("refresh_tokens", {}))
                assert list(report) == list(SYSTEMS)
                assert report["erp"] == report["bi"] == "ok"
                assert report["wms"].startswith("失败: ") and "503" in report["wms"]
                assert "nope" in error_text(await client.call_tool("refresh_tokens", {"alias": "nope"}))

                status = structured(await client.call_tool("token_status", {}))
                assert status["erp"]["valid"] is True and 3590 <= status["erp"]["expires_in"] <= 3600
                assert status["wms"] == {"valid": False, "expires_in": 0}
                # The stdio server sends no API key header.
                assert all("X-MCP-API-Key" not in seen.headers for seen in backend.requests())

    anyio.run(scenario)
    server_log = log.read_text()
    assert "Traceback" not in server_log and "jwt-" not in server_log
