"""Sheet titles, safe titles, period labels and column widths."""

from __future__ import annotations

import pytest
from hypothesis import given
from hypothesis import strategies as st

ROWS_120: list[dict[str, int]] = [{}] * 120


@pytest.mark.parametrize(
    "scenario, site, period, params, rows, expected",
    [
        ("keyword-miner", "US", "30d", {"keyword": "lamp"}, ROWS_120, "US-lamp(120)_"),
        ("keyword-miner", "us", "30d", {}, [], "US-keyword(0)_"),
        ("keyword-miner", "US", "30d", {"keyword": "", "q": "lamp"}, [], "US-lamp(0)_"),
        ("keyword-miner", "US", "30d", {"keyword": 12.5}, [], "US-12.5(0)_"),
        ("keyword-miner", "straße", "30d", {"keyword": "k"}, [], "STRASSE-k(0)_"),
        ("keyword-miner", "US", "30d", {"keyword": "x" * 40}, [], "US-" + "x" * 28),
        ("keyword-reverse", "US", "30d", {"asin": "B0C1234567"}, ROWS_120, "US-B0C1234567-Keywords(120)_"),
        ("keyword-reverse", "US", "30d", {"asin": "B0/C1"}, [], "US-B0C1-Keywords(0)_"),
        ("keyword-reverse", "US", "30d", {"asin": None, "q": 0}, [], "US-ASIN-Keywords(0)_"),
        ("product-research", "US", "30d", {"keyword": "ignored"}, ROWS_120, "Product-US-Last-30-days"),
        ("product-research", "de", "last30", {}, [], "Product-DE-Last-30-days"),
        ("product-research", "US", "", {}, [], "Product-US-Last-30-days"),
        ("product-research", "US", "90d", {}, [], "Product-US-90d"),
        ("competitor-lookup", "jp", "nearly", {}, [], "Competitor-JP-Last-30-days"),
        ("market-research", "US", "2024-05", {}, ROWS_120, "Market-research-US-202405"),
        ("Keyword-Miner", "US", "30d", {}, [], "Keyword-Miner"),
        (":::", "US", "30d", {}, [], "seller-sprite"),
        ("a" * 40, "US", "30d", {}, [], "a" * 31),
        ("研究/报告[1]?", "US", "30d", {}, [], "研究报告1"),
    ],
)
def test_main_sheet_title(xlsx, scenario, site, period, params, rows, expected):
    title = xlsx._main_sheet_title(scenario=scenario, site=site, period=period, params=params, rows=rows)
    assert title == expected


@given(st.text(max_size=50))
def test_safe_sheet_title_follows_the_rule(xlsx, value):
    kept = "".join(c for c in value if c not in "[]:*?/\\")
    assert xlsx._safe_sheet_title(value) == (kept or "seller-sprite")[:31]


@pytest.mark.parametrize(
    "period, label",
    [("30d", "Last-30-days"), ("nearly", "Last-30-days"), ("latest30", "Last-30-days"), ("", "Last-30-days")]
    + [("last30", "Last-30-days"), ("2024-05", "202405"), ("7d", "7d"), ("30D", "30D"), ("--", "")],
)
def test_period_label(xlsx, period, label):
    assert xlsx._period_label(period) == label


@pytest.mark.parametrize(
    "title, width",
    [
        ("ASIN", 18),
        ("店铺链接", 38),
        ("价格", 12),
        ("abcdefghijklm", 22),
        ("abcd", 12),
        ("abcde", 14),
        ("abcdefgh", 20),
        ("abcdefghi", 22),
        ("", 12),
        ("前十ASIN", 38),
        ("品牌链接", 38),
        ("商品标题", 48),
        ("类目路径", 32),
        ("父asin", 14),  # case-sensitive: no group, 5 characters
        ("𝔸𝔹𝒞𝒟𝔼", 14),  # characters are code points
    ],
)
def test_column_width(xlsx, title, width):
    assert xlsx._column_width(title) == width


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m._column_width(5), "Argument 'title' has incorrect type (expected str, got int)"),
        (lambda m: m._safe_sheet_title(None), "Argument 'value' has incorrect type (expected str, got NoneType)"),
        (lambda m: m._period_label(period=3), "Argument 'period' has incorrect type (expected str, got int)"),
        (
            lambda m: m._main_sheet_title(scenario="x", site="US", period="30d", params=[], rows=[]),
            "Argument 'params' has incorrect type (expected dict, got list)",
        ),
        (
            lambda m: m._main_sheet_title(scenario="x", site="US", period="30d", params={}),
            "_main_sheet_title() missing 1 required keyword-only argument: 'rows'",
        ),
        (
            lambda m: m._main_sheet_title("x", "US", "30d", {}, []),
            "_main_sheet_title() takes exactly 0 positional arguments (5 given)",
        ),
    ],
)
def test_title_and_width_argument_errors(xlsx, call, message):
    with pytest.raises(TypeError) as error:
        call(xlsx)
    assert str(error.value) == message
