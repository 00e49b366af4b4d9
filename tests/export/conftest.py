"""Shared pieces of the export tests: the module, one cell through its dispatcher, outcomes
compared alike, generated values and reading workbooks back. The rules the native functions are
checked against are in tests.support.references."""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import Any

import openpyxl  # type: ignore[import-untyped]
import pytest
from hypothesis import strategies as st

from tarvik.seller_sprite.export import xlsx as xlsx_module
from tests.support.references import blank as ref_is_blank
from tests.support.references import ref_cell_value, ref_get_value, ref_is_number

__all__ = ["ref_cell_value", "ref_get_value", "ref_is_blank", "ref_is_number"]


@pytest.fixture(scope="session")
def xlsx() -> Any:
    return xlsx_module


def apply(value: Any, name: str, row: dict[str, Any] | None = None, site: str = "US") -> Any:
    """One cell through the module's dispatcher, as an export does it."""
    return xlsx_module._apply_transform(value, name, {} if row is None else row, site=site)


def read_back(path: str | Path) -> openpyxl.Workbook:
    return openpyxl.load_workbook(path)


def outcome(function: Any, *args: Any, **kwargs: Any) -> tuple[str, Any]:
    """("ok", result) or ("error", (kind, message)), so results and failures compare alike."""
    try:
        return "ok", function(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - every failure is compared
        return "error", (type(error), str(error))


def same(a: tuple[str, Any], b: tuple[str, Any]) -> bool:
    """Equal outcomes: same kind, and equal values of the same type (nan equals nan, -0.0 is
    not 0.0)."""
    if a[0] != b[0]:
        return False
    x, y = a[1], b[1]
    if a[0] == "error":
        return x == y
    if type(x) is not type(y):
        return False
    if isinstance(x, float):
        return (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1, x) == math.copysign(1, y))
    if isinstance(x, (list, dict)):
        return json.dumps(x, sort_keys=False) == json.dumps(y, sort_keys=False)
    return bool(x == y)


def plain_scalars(*samples: str, text_size: int) -> st.SearchStrategy[Any]:
    """None, bools, integers, floats with nan, short texts and the given texts."""
    return st.one_of(
        st.none(),
        st.booleans(),
        st.integers(-(10**20), 10**20),
        st.floats(allow_nan=True),
        st.text(max_size=text_size),
        st.sampled_from(samples),
    )


# Generated values: the kinds rows decoded from the service's JSON hold, and the awkward ones.

numeric_text = st.one_of(
    st.from_regex(r"\A\s*[+-]?(\d(_?\d)*)?(\.\d*)?([eE][+-]?\d+)?\s*\Z"),
    st.sampled_from(["inf", "-Infinity", "nan", "NaN", " 12 ", "1_000", "1__0", "1e3", "12%", "1,000", "0x10", "١٢"]),
)
texts = st.one_of(
    st.text(max_size=12),
    st.text(alphabet="蓝牙耳机'\"\\\n\t\x00\x1f\u2028 -", max_size=8),
    # One-byte texts long enough for the escaper's eight-character steps, with what it must catch.
    st.text(alphabet="ab &<>\"'\t\n\r\x1f\x7f\x80\xe9]", min_size=8, max_size=40),
    numeric_text,
)
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(10**400), max_value=10**400),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([-0.0, 1e-05, 1e16, 0.125, 2.675, -0.001, 1e308, 5e-324]),
    texts,
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.dictionaries(st.text(max_size=5), inner, max_size=4),
    ),
    max_leaves=12,
)


# Workbooks compared as openpyxl reads them back.


def snapshot(path: str | Path) -> list[Any]:
    """Everything a reader sees of a workbook: sheet names in order, frozen panes, column widths,
    and per cell its value, data type, number format, font, fill and alignment."""
    workbook = openpyxl.load_workbook(path)
    sheets = []
    for sheet in workbook.worksheets:
        widths = {letter: d.width for letter, d in sheet.column_dimensions.items() if d.customWidth}
        cells = []
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None and not cell.has_style:
                    continue
                fill = cell.fill
                alignment = cell.alignment
                cells.append(
                    (
                        cell.coordinate,
                        repr(cell.value),  # repr: nan is not equal to itself, 1 and 1.0 differ
                        cell.data_type,
                        cell.number_format,
                        repr(cell.font),  # every attribute openpyxl reads, the colour included
                        fill.fill_type,
                        fill.fgColor.rgb if fill.fill_type else None,
                        (alignment.horizontal, alignment.vertical, alignment.wrap_text),
                    )
                )
        sheets.append((sheet.title, sheet.freeze_panes, widths, cells))
    return sheets
