"""The six lookup tables: order, kinds and how the transforms read them."""

from __future__ import annotations

from datetime import UTC, timezone
from zoneinfo import ZoneInfo

import pytest

from tarvik.seller_sprite.export import xlsx

from .conftest import apply

TABLE_NAMES = [
    "SITE_TIME_LABELS",
    "SITE_TIMEZONES",
    "BADGE_LABELS",
    "TRAFFIC_SOURCE_LABELS",
    "TRAFFIC_KEYWORD_TYPE_LABELS",
    "CONVERSION_KEYWORD_TYPE_LABELS",
]


LABEL_TABLES = TABLE_NAMES[2:]


def test_entries_have_the_kinds_the_transforms_read() -> None:
    for name, fallback in xlsx.SITE_TIMEZONES.values():
        assert type(name) is str and type(fallback) is timezone
        assert str(ZoneInfo(name)) == name  # every zone name is one the database knows
    assert all(type(pair) is tuple for pair in xlsx.SITE_TIMEZONES.values())
    assert xlsx.SITE_TIMEZONES["UK"][1] is UTC
    assert set(xlsx.SITE_TIME_LABELS) < set(xlsx.SITE_TIMEZONES)
    for table in [xlsx.SITE_TIME_LABELS, *(getattr(xlsx, name) for name in LABEL_TABLES)]:
        assert all(type(code) is str and type(label) is str and label for code, label in table.items())


def test_tables_are_plain_dicts_built_in_load_order() -> None:
    for name in TABLE_NAMES:
        assert type(getattr(xlsx, name)) is dict
    module_names = [name for name in vars(xlsx) if name in TABLE_NAMES]
    assert module_names == TABLE_NAMES


@pytest.mark.parametrize(
    ("name", "code", "expected"),
    [
        ("badgeLabels", "AMAZON_CHOICH", "AC推荐词"),
        ("badgeLabels", "amazonChoice", "AC推荐词"),
        ("badgeLabels", "amazon_choice", "amazon_choice"),  # neither of the two forms
        ("trafficSourceLabels", "Search", "Search"),
        ("trafficSourceLabels", "ad", "PPC广告"),
        ("trafficKeywordTypeLabels", "preciseLongTail", "转化流失词"),
        ("conversionKeywordTypeLabels", "INVALID", "无效曝光词"),
    ],
)
def test_codes_are_translated_only_in_listed_forms(name: str, code: str, expected: str) -> None:
    assert apply(code, name) == expected


def test_site_table_lookups() -> None:
    assert "CN" in xlsx.SITE_TIMEZONES and "CN" not in xlsx.SITE_TIME_LABELS
    assert "GB" not in xlsx.SITE_TIMEZONES and "GB" not in xlsx.SITE_TIME_LABELS
    assert xlsx.SITE_TIMEZONES["CA"] == xlsx.SITE_TIMEZONES["US"]
