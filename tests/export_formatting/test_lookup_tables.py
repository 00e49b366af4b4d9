"""The six lookup tables: contents, order, kinds and how the transforms read them."""

from __future__ import annotations

from datetime import UTC, timedelta, timezone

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


def hours(h: float) -> timezone:
    return timezone(timedelta(hours=h))


def test_site_timezones_in_order_with_fixed_fallbacks() -> None:
    assert xlsx.SITE_TIMEZONES == {
        "CN": ("Asia/Shanghai", hours(8)),
        "US": ("America/Los_Angeles", hours(-7)),
        "JP": ("Asia/Tokyo", hours(9)),
        "DE": ("Europe/Berlin", hours(1)),
        "UK": ("Europe/London", UTC),
        "FR": ("Europe/Paris", hours(1)),
        "IT": ("Europe/Rome", hours(1)),
        "ES": ("Europe/Madrid", hours(1)),
        "CA": ("America/Los_Angeles", hours(-7)),
        "IN": ("Asia/Kolkata", hours(5.5)),
        "MX": ("America/Mexico_City", hours(-6)),
    }
    assert list(xlsx.SITE_TIMEZONES) == ["CN", "US", "JP", "DE", "UK", "FR", "IT", "ES", "CA", "IN", "MX"]
    for name, fallback in xlsx.SITE_TIMEZONES.values():
        assert type(name) is str and type(fallback) is timezone
    assert xlsx.SITE_TIMEZONES["UK"][1] is UTC
    assert all(type(pair) is tuple for pair in xlsx.SITE_TIMEZONES.values())


def test_site_time_labels() -> None:
    assert list(xlsx.SITE_TIME_LABELS.items()) == [
        ("US", "美"),
        ("JP", "日"),
        ("DE", "德"),
        ("UK", "英"),
        ("FR", "法"),
        ("IT", "意"),
        ("ES", "西"),
        ("CA", "加"),
        ("IN", "印"),
        ("MX", "墨"),
    ]


def test_badge_labels_with_both_spellings_of_amazon_choice() -> None:
    assert list(xlsx.BADGE_LABELS.items()) == [
        ("NATURAL_SEARCHING", "自然搜索词"),
        ("naturalSearching", "自然搜索词"),
        ("AMAZON_CHOICE", "AC推荐词"),
        ("AMAZON_CHOICH", "AC推荐词"),
        ("amazonChoice", "AC推荐词"),
        ("EDITORIAL_RECOMMENDATIONS", "ER推荐词"),
        ("editorialRecommendations", "ER推荐词"),
        ("FOUR_STAR", "4星推荐词"),
        ("fourStar", "4星推荐词"),
        ("HIGHLY_RATED", "HR推荐词"),
        ("highlyRated", "HR推荐词"),
        ("SPONSOR_BRAND", "品牌广告词"),
        ("sponsorBrand", "品牌广告词"),
        ("SPONSOR_VIDEO", "视频广告词"),
        ("sponsorVideo", "视频广告词"),
        ("ADS", "SP广告词"),
        ("ads", "SP广告词"),
    ]


def test_traffic_and_conversion_labels() -> None:
    assert list(xlsx.TRAFFIC_SOURCE_LABELS.items()) == [
        ("SEARCH", "自然搜索"),
        ("search", "自然搜索"),
        ("OFFICIAL", "亚马逊推荐"),
        ("official", "亚马逊推荐"),
        ("AD", "PPC广告"),
        ("ad", "PPC广告"),
    ]
    assert list(xlsx.TRAFFIC_KEYWORD_TYPE_LABELS.items()) == [
        ("PRIMARY", "主要流量词"),
        ("primary", "主要流量词"),
        ("PRECISE", "精准流量词"),
        ("precise", "精准流量词"),
        ("PRECISE_LONG_TAIL", "转化流失词"),
        ("preciseLongTail", "转化流失词"),
    ]
    assert list(xlsx.CONVERSION_KEYWORD_TYPE_LABELS.items()) == [
        ("EXCELLENT", "转化优质词"),
        ("excellent", "转化优质词"),
        ("STABLE", "转化平稳词"),
        ("stable", "转化平稳词"),
        ("LOST", "转化流失词"),
        ("lost", "转化流失词"),
        ("INVALID", "无效曝光词"),
        ("invalid", "无效曝光词"),
    ]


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
