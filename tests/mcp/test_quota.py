"""One quota for every caller of a shared export folder: workbook space only for sessions a backend
accepted, and a total for the whole folder."""

from __future__ import annotations

import json
from pathlib import Path

from .conftest import HttpServer, RecordingBackend
from .test_hostile_load import call_body, post

ROWS = '[{"keyword": "lamp", "searches": 1200}]'


def export_as(server: HttpServer, session: str, name: str = "book.xlsx") -> bytes:
    status, text = post(server, call_body(ROWS, name=name), **{"X-Tarvik-Session": session})
    assert status == 200
    return text


def workbooks(home: Path) -> list[Path]:
    return list((home / "exports").rglob("*.xlsx"))


def test_made_up_sessions_get_no_workbook_space(home: Path, tmp_path: Path, backend: RecordingBackend) -> None:
    server = HttpServer(home, tmp_path / "server.log")
    try:
        backend.status["erp"] = 401  # the backend knows none of these sessions
        for number in range(20):
            text = export_as(server, f"made-up-session-{number:04d}")
            assert b'"isError":true' in text.replace(b" ", b"") and b"401" in text
        assert workbooks(home) == []
        assert len(backend.requests(tokens=True)) == 20
        # Accepted once, a session exports without asking the backend again.
        backend.status.clear()
        for name in ("one.xlsx", "two.xlsx"):
            assert b'"isError":false' in export_as(server, "real-session-0001", name).replace(b" ", b"")
        assert len(backend.requests(tokens=True)) == 21
        assert len(workbooks(home)) == 2
    finally:
        server.close()


def test_a_backend_request_accepts_the_session(home: Path, tmp_path: Path, backend: RecordingBackend) -> None:
    server = HttpServer(home, tmp_path / "server.log")
    try:
        message = {"jsonrpc": "2.0", "id": 1, "method": "tools/call"}
        message["params"] = {"name": "backend_request", "arguments": {"alias": "wms", "path": "ping"}}  # type: ignore[assignment]
        status, _ = post(server, json.dumps(message).encode(), **{"X-Tarvik-Session": "real-session-0002"})
        assert status == 200
        export_as(server, "real-session-0002")
        assert [seen.path for seen in backend.requests(tokens=True)] == ["/wms/token"]
    finally:
        server.close()


def test_the_whole_folder_has_a_total(home: Path, tmp_path: Path, backend: RecordingBackend) -> None:
    server = HttpServer(home, tmp_path / "server.log", TARVIK_EXPORT_TOTAL_MB="0.008")
    try:
        assert b'"isError":false' in export_as(server, "caller-a-000001").replace(b" ", b"")
        text = export_as(server, "caller-b-000001")
        assert b"TARVIK_EXPORT_TOTAL_MB" in text
        assert len(workbooks(home)) == 1
    finally:
        server.close()
