"""Repeated calls neither keep nor drop references to their inputs, results or tables."""

from __future__ import annotations

import gc
import sys
from typing import Any

import pytest

from tarvik.seller_sprite.export import xlsx

from .conftest import apply

ROW = {"station": "japan", "marketId": 6.0, "asin": "B0ROW", "bidMin": 0.5, "bidMax": "1.25"}
CASES: list[tuple[str, Any]] = [
    ("amazonProductUrl", "B0X"),
    ("amazonProductUrl", "https://x"),
    ("amazonProductUrl", None),
    ("amazonSellerUrl", "S1"),
    ("sellerNation", "HK"),
    ("sellerNation", "US"),
    ("dateMillis", 1700000000000),
    ("dateMillis", "-62135596800000"),
    ("keywordReverseUpdatedTime", 1700000000000.5),
    ("jsonObjectLines", '{"a": [1, {"b": null}], "a": 2, "c": "x"}'),
    ("jsonObjectLines", "[1, 2]"),
    ("jsonObjectLines", "not json"),
    ("jsonObjectLines", {"k": [1], 2: None}),
    ("departmentsJoin", [{"label": "A"}, {"label": 2}, "x"]),
    ("asinList", [{"asin": "B1"}, {}]),
    ("listJoin", ["a", None, 3, {"name": "n"}, {"x": 1}, [1]]),
    ("listJoin", {"a": 1}),
    ("badgeLabels", ["ADS", "zz", None]),
    ("trafficSourceLabels", "ad"),
    ("percentage", "0.5"),
    ("rankPage", {"page": 1, "index": 2, "pageSize": 3}),
    ("rankPosition", {"position": 12345}),
    ("rankPosition", "12"),
    ("bidRange", None),
]
FAILING: list[tuple[str, Any]] = [
    ("dateMillis", "abc"),
    ("keywordReverseUpdatedTime", 10**20),
    ("percentage", [1]),
]


def counts(*objects: Any) -> list[int]:
    return [sys.getrefcount(item) for item in objects]


@pytest.mark.parametrize(("name", "value"), CASES)
def test_repeated_calls_keep_counts(name: str, value: Any) -> None:
    tables = [getattr(xlsx, table) for table in ("SITE_TIMEZONES", "SITE_TIME_LABELS", "BADGE_LABELS")]
    first = apply(value, name, ROW, site="us")
    gc.collect()
    before = counts(value, ROW, first, *tables, *ROW.values())
    for _ in range(300):
        apply(value, name, ROW, site="us")
    gc.collect()
    after = counts(value, ROW, first, *tables, *ROW.values())
    assert after == before


@pytest.mark.parametrize(("name", "value"), FAILING)
def test_failing_calls_keep_counts(name: str, value: Any) -> None:
    before = counts(value, ROW)
    for _ in range(300):
        with pytest.raises((ValueError, TypeError, OverflowError, OSError)):
            apply(value, name, ROW, site="us")
    gc.collect()
    after = counts(value, ROW)
    assert after == before
