"""Reference handling of the native functions: repeated calls neither leak nor free what the
caller owns."""

from __future__ import annotations

import gc
import sys
import tracemalloc
from pathlib import Path
from typing import Any

import openpyxl  # type: ignore[import-untyped]
import pytest

from tarvik.seller_sprite.export.columns import ExportColumn

ROUNDS = 300
ROW: dict[str, Any] = {
    "station": "japan",
    "marketId": 6.0,
    "asin": "B0ROW",
    "bidMin": 0.5,
    "bidMax": "1.25",
    "a": {"k": [1, "中"]},
    "b": "",
    "s": "text",
    "n": -3.5,
}
COLUMN = ExportColumn("标题", "b", "a.k.1", "percentSuffix")
TABLES = ("SITE_TIMEZONES", "SITE_TIME_LABELS", "BADGE_LABELS")


def transform(name: str | None, value: Any) -> tuple[str, tuple[Any, ...], dict[str, Any]]:
    return ("_apply_transform", (value, name, ROW), {"site": "us"})


# (function, positional arguments, keyword arguments)
CALLS: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
    ("_get_value", (ROW, "a.k.1"), {}),
    ("_get_value", (ROW, "s"), {}),
    ("_cell_value", (ROW["a"],), {}),
    ("_cell_value", (ROW["s"],), {}),
    ("_is_blank", (ROW["b"],), {}),
    ("_is_number", (ROW["s"],), {}),
    ("_column_value", (ROW, COLUMN), {"site": "US"}),
    ("_collect_fields", ([ROW, ROW["a"]],), {}),
    (
        "_main_sheet_title",
        (),
        {"scenario": "keyword-miner", "site": "us", "period": "30d", "params": {"keyword": "k"}, "rows": [ROW]},
    ),
    ("_safe_sheet_title", ("a/b" * 20,), {}),
    ("_column_width", ("标题",), {}),
    *(transform(name, ROW["n"]) for name in ("emptyIfNegative", "divide10", "currency", "percentSuffix", "booleanY")),
    transform("unknown", ROW["n"]),
    transform(None, ROW["n"]),
    transform("amazonProductUrl", "B0X"),
    transform("amazonProductUrl", "https://x"),
    transform("amazonProductUrl", None),
    transform("amazonSellerUrl", "S1"),
    transform("sellerNation", "HK"),
    transform("sellerNation", "US"),
    transform("dateMillis", 1700000000000),
    transform("dateMillis", "-62135596800000"),
    transform("keywordReverseUpdatedTime", 1700000000000.5),
    transform("jsonObjectLines", '{"a": [1, {"b": null}], "a": 2, "c": "x"}'),
    transform("jsonObjectLines", "[1, 2]"),
    transform("jsonObjectLines", "not json"),
    transform("jsonObjectLines", {"k": [1], 2: None}),
    transform("departmentsJoin", [{"label": "A"}, {"label": 2}, "x"]),
    transform("asinList", [{"asin": "B1"}, {}]),
    transform("listJoin", ["a", None, 3, {"name": "n"}, {"x": 1}, [1]]),
    transform("listJoin", {"a": 1}),
    transform("badgeLabels", ["ADS", "zz", None]),
    transform("trafficSourceLabels", "ad"),
    transform("percentage", "0.5"),
    transform("rankPage", {"page": 1, "index": 2, "pageSize": 3}),
    transform("rankPosition", {"position": 12345}),
    transform("rankPosition", "12"),
    transform("bidRange", None),
]
FAILING: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
    transform("divide10", "abc"),
    transform("dateMillis", "abc"),
    transform("keywordReverseUpdatedTime", 10**20),
    transform("percentage", [1]),
    ("_column_value", ({"v": "abc"}, ExportColumn("t", "v", None, "currency")), {"site": "US"}),
    ("_get_value", (ROW, 3), {}),
]


def case_id(case: tuple[str, tuple[Any, ...], dict[str, Any]]) -> str:
    function, args, _ = case
    return f"{function}-{args[1]}" if function == "_apply_transform" else function


def counts(*objects: Any) -> list[int]:
    # None, the bools and small ints are shared by the whole process: their counts say nothing here.
    return [
        sys.getrefcount(item)
        for item in objects
        if item is not None and not (isinstance(item, int) and -5 <= item <= 256)
    ]


def watched(xlsx: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> list[Any]:
    """The arguments, what the row holds at any depth the calls read, and the module's tables."""
    tables = [getattr(xlsx, table) for table in TABLES]
    return [*args, *kwargs.values(), *ROW.values(), ROW["a"]["k"], COLUMN, *tables]


@pytest.mark.parametrize("case", CALLS, ids=map(case_id, CALLS))
def test_repeated_calls_keep_reference_counts(xlsx, case):
    function, args, kwargs = case
    call = getattr(xlsx, function)
    first = call(*args, **kwargs)
    gc.collect()  # garbage of earlier tests that still holds a watched constant goes first
    before = counts(first, *watched(xlsx, args, kwargs))
    for _ in range(ROUNDS):
        call(*args, **kwargs)
    gc.collect()
    after = counts(first, *watched(xlsx, args, kwargs))  # outside the assert, whose rewriting keeps its parts
    assert after == before


@pytest.mark.parametrize("case", FAILING, ids=map(case_id, FAILING))
def test_failing_calls_release_what_they_took(xlsx, case):
    function, args, kwargs = case
    call = getattr(xlsx, function)
    gc.collect()
    before = counts(*watched(xlsx, args, kwargs))
    for _ in range(ROUNDS):
        with pytest.raises((ValueError, TypeError, OverflowError, OSError)):
            call(*args, **kwargs)
    gc.collect()
    after = counts(*watched(xlsx, args, kwargs))
    assert after == before


@pytest.mark.slow
def test_repeated_exports_do_not_grow_memory(xlsx, tmp_path):
    rows = [{"keyword": f"k{i}", "searches": i, "avgPrice": i / 3, "badges": ["ADS"]} for i in range(20)]
    words = [{"keyword": "k", "frequency": 1, "percentage": 2.5}]

    def run() -> None:
        xlsx.export_rows_to_xlsx(
            rows=rows, output_path=Path(tmp_path) / "o.xlsx", scenario="keyword-miner", high_frequency_rows=words
        )
        xlsx._add_high_frequency_sheet(openpyxl.Workbook(), words)

    for _ in range(3):
        run()  # caches of the writer and of the interpreter settle
    gc.collect()
    tracemalloc.start()
    start = tracemalloc.get_traced_memory()[0]
    for _ in range(15):
        run()
    gc.collect()
    growth = tracemalloc.get_traced_memory()[0] - start
    tracemalloc.stop()
    assert growth < 64 * 1024
