"""A tool error shown to an MCP client is one safe line: a terminal escape sequence in a cell value
comes back escaped, a value of any size is cut, and a value error says which row and field it is in
(where the export engine notes that). Both export roads are checked: rows given in the call, and
rows from a response kept on the server."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import anyio
import pytest

from tarvik.commands.common import MAX_MESSAGE_CHARS
from tests.support.research_backend import ResearchBackend

from .conftest import HttpServer, error_text, research_backend, stdio_session, structured

HOSTILE = "\x1b]0;x\x07\x1b[2J"
HUGE = "y" * 20_000
SESSION = {"X-Tarvik-Session": "session-of-the-error-caller"}

backend = pytest.fixture(research_backend, name="backend")  # the home's systems answer research requests


def rows_with(keyword: str) -> list[dict[str, Any]]:
    return [{"keyword": "lamp", "searches": 1}, {"keyword": keyword, "searches": 2}]


def engine_notes_the_row(folder: Path) -> bool:
    """Whether the export engine of this build notes the row and field of a value error."""
    from tarvik.seller_sprite.export.roads import WorkbookSettings, export_workbook

    try:
        export_workbook(
            rows=rows_with(HOSTILE), output_path=folder / "probe.xlsx", settings=WorkbookSettings("keyword-miner")
        )
    except Exception as error:
        return any("row 2" in note for note in getattr(error, "__notes__", ()))
    return False


def check_line(text: str) -> None:
    assert "\x1b" not in text and "\x07" not in text and "\n" not in text
    assert len(text) <= MAX_MESSAGE_CHARS
    assert text.startswith("rows cannot be exported: ")


@pytest.mark.parametrize(
    ("keyword", "shown"),
    [(HOSTILE, "\\x1b]0;x\\x07\\x1b[2J"), (HOSTILE + HUGE, "\\x1b]0;x\\x07\\x1b[2J")],
    ids=["escape-sequence", "escape-sequence-and-20-KB"],
)
def test_an_export_error_from_rows_given_is_one_escaped_line(
    home: Path, tmp_path: Path, keyword: str, shown: str
) -> None:
    texts: list[str] = []

    async def scenario() -> None:
        with (tmp_path / "server.log").open("w") as errlog:
            async with stdio_session(home, errlog) as client:
                arguments = {"rows": rows_with(keyword), "scenario": "keyword-miner", "output_name": "bad.xlsx"}
                texts.append(error_text(await client.call_tool("export_xlsx", arguments)))

    anyio.run(scenario)
    (text,) = texts
    check_line(text)
    assert shown in text
    if len(keyword) > MAX_MESSAGE_CHARS:
        assert text.endswith("…") and len(text) == MAX_MESSAGE_CHARS
    if engine_notes_the_row(tmp_path):
        assert 'row 2, field "keyword"' in text


def test_an_export_error_from_a_kept_response_is_one_escaped_line(
    tmp_path: Path, backend: ResearchBackend, server: HttpServer
) -> None:
    backend.research_body = json.dumps({"data": {"items": rows_with(HOSTILE + HUGE)}}).encode()
    texts: list[str] = []

    async def scenario() -> None:
        async with server.session(**SESSION) as client:
            fetched = await client.call_tool("backend_request", {"alias": "erp", "path": "research", "keep": True})
            source = structured(fetched)["source"]
            arguments = {"source": source, "scenario": "keyword-miner", "output_name": "bad.xlsx"}
            texts.append(error_text(await client.call_tool("export_xlsx", arguments)))
            one_step = {"alias": "erp", "path": "research", "scenario": "keyword-miner", "output_name": "bad.xlsx"}
            texts.append(error_text(await client.call_tool("export_research", one_step)))

    anyio.run(scenario)
    notes = engine_notes_the_row(tmp_path)
    for text in texts:
        check_line(text)
        assert "\\x1b]0;x\\x07" in text and text.endswith("…")
        if notes:
            assert 'row 2, field "keyword"' in text


def test_the_row_and_field_of_a_value_error_are_named(home: Path, tmp_path: Path) -> None:
    if not engine_notes_the_row(tmp_path):
        pytest.skip("the export engine of this build does not note the row and field of a value error")
    texts: list[str] = []

    async def scenario() -> None:
        with (tmp_path / "server.log").open("w") as errlog:
            async with stdio_session(home, errlog) as client:
                rows = [{"keyword": "lamp", "searches": 1}, {"keyword": "desk", "searches": 10**400}]
                arguments = {"rows": rows, "scenario": "keyword-miner", "output_name": "bad.xlsx"}
                texts.append(error_text(await client.call_tool("export_xlsx", arguments)))

    anyio.run(scenario)
    assert 'row 2, field "searches"' in texts[0]
