"""Both engines at the edges of the workbook format: what a worksheet can hold, texts that readers
would decode, times beyond the usual ranges, and output paths that are not regular files."""

from __future__ import annotations

import os
import zipfile
from pathlib import Path
from typing import Any
from xml.etree import ElementTree

import openpyxl  # type: ignore[import-untyped]
import pytest

from tarvik.seller_sprite.export.columns import ExportColumn

ENGINES = ["openpyxl", "native"]
MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"


@pytest.fixture
def columns(xlsx, monkeypatch):
    """Sets the columns every scenario gets."""

    def use(value: Any) -> None:
        monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: value)

    return use


@pytest.fixture
def existing(tmp_path) -> Path:
    out = tmp_path / "out.xlsx"
    out.write_bytes(b"the previous workbook")
    return out


ROW = {"a": 1}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize(
    "kwargs, column_count, message",
    [
        ({"rows": [ROW] * 1048576}, 1, "Row number supplied was 1048577"),
        ({"rows": [], "high_frequency_rows": [ROW] * 1048576}, 1, "Row number supplied was 1048577"),
        ({"rows": [ROW]}, 16385, "Column number supplied was 16385"),
        ({"rows": []}, 18279, "Column number supplied was 16385"),
    ],
    ids=["rows", "word rows", "columns", "columns past ZZZ"],
)
def test_what_a_sheet_cannot_hold_is_refused_before_writing(
    xlsx, columns, existing, engine, kwargs, column_count, message
):
    columns([ExportColumn("a", "a")] * column_count)
    with pytest.raises(ValueError, match=message):
        xlsx.export_rows_to_xlsx(output_path=existing, scenario="x", engine=engine, **kwargs)
    assert existing.read_bytes() == b"the previous workbook"
    assert os.listdir(existing.parent) == ["out.xlsx"]


@pytest.mark.parametrize("engine", ENGINES)
def test_the_last_column_is_written(xlsx, columns, tmp_path, engine):
    columns([ExportColumn(f"c{i}", "a") for i in range(16384)])
    out = tmp_path / "out.xlsx"
    xlsx.export_rows_to_xlsx(rows=[ROW], output_path=out, scenario="x", engine=engine)
    sheet = openpyxl.load_workbook(out).active
    assert sheet["XFD1"].value == "c16383" and sheet["XFD2"].value == 1


def sheet_rows(path: Path, name: str = "xl/worksheets/sheet1.xml") -> list[list[tuple[str | None, str | None]]]:
    """Per <row>, its cells' references and values, as the XML has them."""
    with zipfile.ZipFile(path) as archive:
        data = ElementTree.fromstring(archive.read(name)).find(f"{MAIN}sheetData")
    assert data is not None and all(row.tag == f"{MAIN}row" for row in data)
    return [[(cell.get("r"), cell.findtext(f"{MAIN}v")) for cell in row] for row in data]


def test_columns_that_change_between_walks_are_read_once(xlsx, columns, tmp_path):
    class Changing:
        """Columns whose every walk after the first adds one."""

        walks = 0

        def __bool__(self) -> bool:
            return True

        def __iter__(self):
            self.walks += 1
            return iter([ExportColumn(f"t{i}", "a") for i in range(self.walks)])

    columns(Changing())
    out = tmp_path / "out.xlsx"
    xlsx.export_rows_to_xlsx(rows=[ROW, ROW], output_path=out, scenario="x", engine="native")
    assert [[ref for ref, _ in row] for row in sheet_rows(out)] == [["A1"], ["A2"], ["A3"]]


def test_every_cell_carries_its_reference(xlsx, columns, tmp_path):
    columns([ExportColumn(t, t) for t in "abcd"])
    out = tmp_path / "out.xlsx"
    rows = [{"a": 1, "b": 2, "c": None, "d": "x"}, {"b": 2.5, "c": 3}]
    words = [{"word": "w", "frequency": 1, "percentage": 2.5}, {"frequency": 2}]
    xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="x", engine="native", high_frequency_rows=words)
    assert [[ref for ref, _ in row] for row in sheet_rows(out)] == [
        ["A1", "B1", "C1", "D1"],
        ["A2", "B2", "D2"],
        ["B3", "C3"],
    ]
    assert [[ref for ref, _ in row] for row in sheet_rows(out, "xl/worksheets/sheet2.xml")] == [
        ["A1", "B1", "C1"],
        ["A2", "B2", "C2"],
        ["B3"],
    ]
