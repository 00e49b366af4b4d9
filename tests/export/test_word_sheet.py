"""The "Unique Words" sheet."""

from __future__ import annotations

import openpyxl  # type: ignore[import-untyped]
import pytest


def words_sheet(xlsx, rows):
    workbook = openpyxl.Workbook()
    xlsx._add_high_frequency_sheet(workbook, rows)
    assert workbook.sheetnames == ["Sheet", "Unique Words"]
    return workbook["Unique Words"]


def test_layout_and_values(xlsx):
    sheet = words_sheet(
        xlsx,
        [
            {"keyword": "lamp", "frequency": 12, "percentage": 3.5},
            {"词语": "台灯", "出现频次": 4, "百分比": 0.125},
            {"keyword": "", "word": "desk", "frequency": 0, "percentage": "12"},
            {"keyword": None, "词语": 0, "percentage": 0, "百分比": 0.5},
        ],
    )
    assert [c.value for c in sheet[1]] == ["词语", "出现频次", "百分比"]
    assert all(c.font.b and c.fill.fill_type is None for c in sheet[1])
    values = [[c.value for c in row] for row in sheet.iter_rows(min_row=2)]
    assert values == [["lamp", 12, 3.5], ["台灯", 4, 0.125], ["desk", None, "12"], [None, None, 0.5]]
    formats = [[c.number_format for c in row] for row in sheet.iter_rows(min_row=2)]
    assert formats == [
        ["General", "#,##0", "#,##0.00"],
        ["General", "#,##0", "#,##0.00"],
        ["General", "General", "General"],
        ["General", "General", "#,##0.00"],
    ]
    assert [sheet.column_dimensions[c].width for c in "ABC"] == [24, 14, 14]
    assert sheet.freeze_panes is None


def test_words_in_the_keyword_column_are_not_converted(xlsx):
    sheet = words_sheet(xlsx, [{"keyword": True, "frequency": 1}])
    assert sheet["A2"].value is True  # no cell-value conversion on this sheet


@pytest.mark.parametrize("element, error", [(None, AttributeError), ("lamp", AttributeError)])
def test_rows_without_get_fail(xlsx, element, error):
    with pytest.raises(error):
        xlsx._add_high_frequency_sheet(openpyxl.Workbook(), [element])


def test_values_the_writer_cannot_store_fail(xlsx):
    with pytest.raises(ValueError):
        xlsx._add_high_frequency_sheet(openpyxl.Workbook(), [{"keyword": ["a"]}])


def test_rows_must_be_a_list(xlsx):
    with pytest.raises(TypeError, match=r"Argument 'rows' has incorrect type \(expected list, got tuple\)"):
        xlsx._add_high_frequency_sheet(openpyxl.Workbook(), ())
