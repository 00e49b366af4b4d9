"""Reference handling of the native functions: repeated calls neither leak nor free what the
caller owns."""

from __future__ import annotations

import gc
import sys
import tracemalloc
from pathlib import Path

import openpyxl  # type: ignore[import-untyped]
import pytest

from tarvik.seller_sprite.export.columns import ExportColumn

ROUNDS = 300


def test_arguments_and_results_keep_their_reference_counts(xlsx):
    nested = {"k": [1, "中"]}
    row = {"a": nested, "b": "", "s": "text", "n": -3.5, "bidMin": 1, "bidMax": 2}
    column = ExportColumn("标题", "b", "a.k.1", "percentSuffix")
    watched = [row, nested, nested["k"], column, row["s"], row["n"]]
    gc.collect()  # garbage of earlier tests that still holds a watched constant goes first
    before = [sys.getrefcount(x) for x in watched]
    for _ in range(ROUNDS):
        xlsx._get_value(row, "a.k.1")
        xlsx._get_value(row, "s")
        xlsx._cell_value(nested)
        xlsx._cell_value(row["s"])
        xlsx._is_blank(row["b"])
        xlsx._is_number(row["s"])
        xlsx._column_value(row, column, site="US")
        for name in ("emptyIfNegative", "divide10", "currency", "percentSuffix", "booleanY", "unknown", None):
            xlsx._apply_transform(row["n"], name, row, site="US")
        xlsx._collect_fields([row, nested])
        xlsx._main_sheet_title(scenario="keyword-miner", site="us", period="30d", params={"keyword": "k"}, rows=[row])
        xlsx._safe_sheet_title("a/b" * 20)
        xlsx._column_width("标题")
    assert [sys.getrefcount(x) for x in watched] == before


def test_failing_calls_release_what_they_took(xlsx):
    row = {"v": "abc"}
    value = row["v"]
    before = sys.getrefcount(value), sys.getrefcount(row)
    for _ in range(ROUNDS):
        for call in (
            lambda: xlsx._apply_transform(value, "divide10", row, site="US"),
            lambda: xlsx._column_value(row, ExportColumn("t", "v", None, "currency"), site="US"),
            lambda: xlsx._get_value(row, 3),
        ):
            try:
                call()
            except (TypeError, ValueError):
                pass
    assert (sys.getrefcount(value), sys.getrefcount(row)) == before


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
