"""Per-caller workbooks: two stateless replicas sharing one export folder behind a client that
alternates between them, resource links read back by their caller only, and the folder's writer
under links planted by someone else, its quota and its modes."""

from __future__ import annotations

import base64
import itertools
import os
import stat
import threading
import time
from pathlib import Path
from typing import Any

import anyio
import httpx2
import openpyxl  # type: ignore[import-untyped]
import pytest
from mcp import Client
from mcp.client.streamable_http import streamable_http_client

from tarvik.mcp.workbooks import KEY_FILE, XLSX_MIME, ExportFolder, WorkbookError

from .conftest import TOKEN, HttpServer, RecordingBackend, error_text, structured

ROWS = [{"keyword": "lamp", "searches": 1200}]


class Alternating(httpx2.AsyncBaseTransport):
    """Sends each request to the next of ``ports`` in turn, as a round-robin balancer without
    sticky sessions would."""

    def __init__(self, ports: list[int]) -> None:
        self._inner = httpx2.AsyncHTTPTransport()
        self._ports = itertools.cycle(ports)
        self.used: list[int] = []

    async def handle_async_request(self, request: httpx2.Request) -> httpx2.Response:
        port = next(self._ports)
        self.used.append(port)
        request.url = request.url.copy_with(port=port)
        request.headers["Host"] = f"127.0.0.1:{port}"
        return await self._inner.handle_async_request(request)

    async def aclose(self) -> None:
        await self._inner.aclose()


def mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


def test_replicas_serve_any_callers_workbooks_to_that_caller_only(
    home: Path, tmp_path: Path, backend: RecordingBackend
) -> None:
    exports = tmp_path / "shared-exports"
    replicas = [HttpServer(home, tmp_path / f"replica-{n}.log", TARVIK_EXPORT_DIR=str(exports)) for n in range(2)]
    balancer = Alternating([replica.port for replica in replicas])
    results: dict[str, Any] = {}

    async def session(session_id: str) -> Any:
        headers = {"Authorization": f"Bearer {TOKEN}", "X-Tarvik-Session": session_id}
        http = httpx2.AsyncClient(headers=headers, transport=balancer, timeout=30)
        return http, Client(streamable_http_client(replicas[0].url, http_client=http))

    async def export(client: Client, rows: list[dict[str, Any]]) -> Any:
        arguments = {"rows": rows, "scenario": "keyword-miner", "output_name": "report.xlsx"}
        return await client.call_tool("export_xlsx", arguments)

    async def scenario() -> None:
        http_a, client_a = await session("session-a")
        http_b, client_b = await session("session-b")
        async with http_a, http_b, client_a, client_b:
            assert structured(await client_a.call_tool("backend_request", {"alias": "erp", "path": "x"}))
            a = await export(client_a, ROWS)
            b = await export(client_b, [{"keyword": "desk", "searches": 3}])
            results["a"], results["b"] = structured(a), structured(b)
            (link,) = [block for block in a.content if block.type == "resource_link"]
            assert link.uri == results["a"]["url"] and link.mime_type == XLSX_MIME
            results["link_size"] = link.size
            # Read back through the other replica by the same caller; another caller is refused.
            read = await client_a.read_resource(link.uri)
            (content,) = read.contents
            assert content.mime_type == XLSX_MIME
            results["bytes"] = base64.b64decode(content.blob)
            with pytest.raises(Exception, match="another caller"):
                await client_b.read_resource(link.uri)
            # A name a caller may not use is refused before anything is written.
            bad = {"rows": ROWS, "scenario": "keyword-miner", "output_name": "x" * 300 + ".xlsx"}
            text = error_text(await client_a.call_tool("export_xlsx", bad))
            assert "255 bytes" in text and str(exports) not in text

    try:
        anyio.run(scenario)
    finally:
        logs = [replica.close() for replica in replicas]
    assert set(balancer.used) == {replica.port for replica in replicas}
    folder_a, name_a = results["a"]["path"].split("/")
    folder_b, name_b = results["b"]["path"].split("/")
    assert name_a == name_b == "report.xlsx" and folder_a != folder_b
    # Each caller's workbook is its own; the link reads back the file's very bytes.
    written_a, written_b = exports / folder_a / name_a, exports / folder_b / name_b
    assert results["bytes"] == written_a.read_bytes() and results["link_size"] == len(results["bytes"])
    sheet = openpyxl.load_workbook(written_b).active
    assert "desk" in [cell.value for row in sheet.iter_rows() for cell in row]
    assert mode(exports) == mode(exports / folder_a) == 0o700
    assert mode(written_a) == mode(written_b) == mode(exports / KEY_FILE) == 0o600
    assert not any("session-a" in log or "Traceback" in log for log in logs)


# -- the folder's writer -----------------------------------------------------------------------


def produce(content: bytes) -> Any:
    def write(path: Path) -> None:
        path.write_bytes(content)

    return write


@pytest.fixture
def folder(tmp_path: Path) -> ExportFolder:
    return ExportFolder(tmp_path / "exports")


def test_callers_are_named_by_a_key_every_replica_shares(folder: ExportFolder, tmp_path: Path) -> None:
    owner_a = folder.owner("session-a")
    assert owner_a == ExportFolder(folder.root).owner("session-a") != folder.owner("session-b")
    assert "session" not in owner_a and len(owner_a) == 32
    # Another export folder has another key.
    assert ExportFolder(tmp_path / "other").owner("session-a") != owner_a


def test_links_planted_in_the_folder_are_never_followed(folder: ExportFolder, tmp_path: Path) -> None:
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    owner, _ = folder.write("session-a", "a.xlsx", produce(b"first"), 10**6)
    mine = folder.root / owner
    # A link in place of the workbook is replaced, not written through.
    (mine / "b.xlsx").symlink_to(outside)
    folder.write("session-a", "b.xlsx", produce(b"second"), 10**6)
    assert outside.read_text() == "keep" and (mine / "b.xlsx").read_bytes() == b"second"
    assert not (mine / "b.xlsx").is_symlink() and mode(mine / "b.xlsx") == 0o600
    # A link read back is refused.
    (mine / "c.xlsx").symlink_to(outside)
    with pytest.raises(WorkbookError):
        folder.read("session-a", owner, "c.xlsx")
    # A link in place of a caller's folder: refused, nothing written through it.
    victim = tmp_path / "victim"
    victim.mkdir()
    (folder.root / folder.owner("session-b")).symlink_to(victim)
    with pytest.raises(WorkbookError):
        folder.write("session-b", "a.xlsx", produce(b"x"), 10**6)
    assert list(victim.iterdir()) == []


def test_a_link_planted_at_any_moment_is_never_followed(folder: ExportFolder, tmp_path: Path) -> None:
    outside = tmp_path / "outside.xlsx"
    outside.write_bytes(b"keep")
    owner = folder.owner("session-a")
    folder.write("session-a", "r.xlsx", produce(b"0"), 10**6)
    target = folder.root / owner / "r.xlsx"
    stop = threading.Event()

    def plant() -> None:
        while not stop.is_set():
            try:
                os.unlink(target)
                os.symlink(outside, target)
            except OSError:
                pass

    planter = threading.Thread(target=plant)
    planter.start()
    failures = 0
    deadline = time.monotonic() + 3
    try:
        for number in range(300):
            if time.monotonic() > deadline:
                break
            try:
                folder.write("session-a", "r.xlsx", produce(b"%d" % number), 10**6)
            except (WorkbookError, OSError):
                failures += 1
    finally:
        stop.set()
        planter.join()
    assert outside.read_bytes() == b"keep"
    assert failures == 0
    assert [p.name for p in (folder.root / owner).iterdir() if p.name.endswith(".part")] == []


def test_the_quota_refuses_an_export_and_writes_nothing(folder: ExportFolder) -> None:
    folder.write("s", "a.xlsx", produce(b"a" * 600), 1000)
    folder.write("s", "a.xlsx", produce(b"a" * 900), 1000)  # replacing a workbook frees its bytes
    mine = folder.root / folder.owner("s")
    before = sorted(path.name for path in mine.iterdir())
    with pytest.raises(WorkbookError, match="quota"):
        folder.write("s", "b.xlsx", produce(b"b" * 200), 1000)
    assert sorted(path.name for path in mine.iterdir()) == before
    # Another caller has its own quota.
    folder.write("t", "b.xlsx", produce(b"b" * 900), 1000)


def test_a_failed_export_leaves_nothing(folder: ExportFolder) -> None:
    def broken(path: Path) -> None:
        path.write_bytes(b"half")
        raise ValueError("bad rows")

    with pytest.raises(ValueError):
        folder.write("s", "a.xlsx", broken, 1000)
    mine = folder.root / folder.owner("s")
    assert not mine.exists() or [p.name for p in mine.iterdir() if not p.name.startswith(".tarvik-export")] == []
