"""Column values and the transform dispatcher."""

from __future__ import annotations

import math
import sys
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tarvik.seller_sprite.export.columns import ExportColumn
from tests.support.references import OWN_TRANSFORMS, ref_own_transform

from .conftest import outcome, same, values

SITE = "US"


def loose_column(*fields: Any) -> Any:
    """A column definition whose fields are not of the kinds the export expects."""
    return ExportColumn(*fields)


@given(values, st.sampled_from(OWN_TRANSFORMS), st.sampled_from(["US", "jp", "uk", "XX"]))
def test_own_transforms_follow_the_builtins(xlsx, value, name, site):
    expected = outcome(ref_own_transform, value, name, site)
    got = outcome(xlsx._apply_transform, value, name, {}, site=site)
    assert same(got, expected), (value, name)
    if expected[0] == "ok" and expected[1] is value:
        assert got[1] is value  # "unchanged" means the very object


@given(values, st.sampled_from([None, "", "emptyifnegative", "Currency", " yen", "unknownName", "badgeFlag "]))
def test_no_transform_and_unknown_names_return_the_value_itself(xlsx, value, name):
    assert xlsx._apply_transform(value, name, {"a": 1}, site=SITE) is value


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("emptyIfNegative", -3, ""),
        ("emptyIfNegative", "-3", ""),
        ("emptyIfNegative", "abc", "abc"),
        ("emptyIfNegative", "nan", "nan"),
        ("emptyIfNegative", 0, 0),
        ("badgeFlag", False, "Y"),
        ("badgeFlag", 0, "Y"),
        ("badgeFlag", None, ""),
        ("amazonChoiceKeyword", [], "Amazon's Choice"),
        ("booleanY", "0", "Y"),
        ("booleanY", 0, ""),
        ("booleanY", [], ""),
        ("percentSuffix", 12.5, "12.5%"),
        ("percentSuffix", 3.0, "3.0%"),
        ("percentSuffix", 12, "12%"),
        ("percentSuffix", "", ""),
        ("divide10", 45, 4.5),
        ("divide10", "7", 0.7),
        ("divide10", None, ""),
        ("currency", 0.125, "$0.12"),
        ("currency", 2.675, "$2.67"),
        ("currency", "3", "$3.00"),
        ("yen", -2, "$-2.00"),
        ("currency", -0.001, "$-0.00"),
    ],
)
def test_own_transform_cases(xlsx, name, value, expected):
    result = xlsx._apply_transform(value, name, {}, site="US")
    assert type(result) is type(expected) and result == expected


@pytest.mark.parametrize(
    "amount",
    [
        0.005,
        0.015,
        1.005,
        9.995,
        0.125,
        0.375,
        2**53 + 0.5,
        123456789012345.67,
        -0.0,
        -0.004,
        -1e-300,
        5e-324,
        1e22,
        1e300,
        sys.float_info.max,
        -sys.float_info.max,
        math.inf,
        -math.inf,
        math.nan,
        -math.nan,
    ],
)
def test_two_decimal_amounts_are_the_hosts_own(xlsx, amount):
    """Amounts are rounded from the stored double exactly as format(x, '.2f') rounds it."""
    assert xlsx._apply_transform(amount, "currency", {}, site="US") == "$" + format(amount, ".2f")
    share = amount / 100 if math.isfinite(amount) else amount
    assert xlsx._percentage(share) == format(share * 100, ".2f") + "%"


# Amounts near a tie between two cents, and amounts around the 1e15 bound of the integer rounding.
near_ties = st.integers(-(10**17), 10**17).map(lambda cents: (cents + 0.5) / 100)
around_bound = st.floats(min_value=9e14, max_value=2e15).map(lambda x: x * (1 - 2 * (int(x) % 2)))


@given(st.one_of(st.floats(allow_nan=False, allow_infinity=False), near_ties, around_bound))
def test_generated_amounts_are_the_hosts_own(xlsx, amount):
    assert xlsx._apply_transform(amount, "currency", {}, site="US") == "$" + format(amount, ".2f")


def test_empty_if_negative_keeps_negative_zero(xlsx):
    result = xlsx._apply_transform(-0.0, "emptyIfNegative", {}, site=SITE)
    assert math.copysign(1, result) == -1


@pytest.mark.parametrize(
    "name, value, error",
    [("divide10", "abc", ValueError), ("divide10", [1], TypeError), ("currency", {"a": 1}, TypeError)],
)
def test_conversion_failures_propagate(xlsx, name, value, error):
    with pytest.raises(error):
        xlsx._apply_transform(value, name, {}, site=SITE)


def test_currency_uses_the_rebound_label_and_the_site_as_given(xlsx, monkeypatch):
    seen = []

    def label(site):
        seen.append(site)
        return 42  # only its text form is used

    monkeypatch.setattr(xlsx, "currency_label", label)
    assert xlsx._apply_transform(1234.5, "currency", {}, site="de") == "421234.50"
    assert xlsx._apply_transform(None, "currency", {}, site="de") == ""
    assert seen == ["de"]  # the site exactly as given, and no call for a blank value


# The seventeen transforms carried out by the link, time, list and label formatters: the
# dispatcher hands them the value, row and site as their calls take them.
ROW = {"asin": "B0X", "marketId": 6, "bidMin": 0.5, "bidMax": 1.25, "station": "JAPAN"}
FORMATTER_CALLS = [
    ("jsonObjectLines", '{"a": 1}', lambda m, v: m._json_object_lines(v)),
    ("amazonProductUrl", "B0Y", lambda m, v: m._amazon_product_url(v, ROW)),
    ("amazonSellerUrl", "A1", lambda m, v: m._amazon_seller_url(v, ROW)),
    ("departmentsJoin", [{"label": "Home"}], lambda m, v: m._departments_join(v)),
    ("percentage", 0.1234, lambda m, v: m._percentage(v)),
    ("dateMillis", 1700000000000, lambda m, v: m._date_millis(v)),
    ("keywordReverseUpdatedTime", 1700000000000, lambda m, v: m._keyword_reverse_updated_time(v, site="jp")),
    ("rankPosition", {"position": 7}, lambda m, v: m._rank_position(v)),
    ("rankPage", {"page": 2, "index": 15, "pageSize": 48}, lambda m, v: m._rank_page(v)),
    ("sellerNation", "HK", lambda m, v: m._seller_nation(v)),
    ("bidRange", None, lambda m, v: m._bid_range(ROW, site="jp")),
    ("asinList", [{"asin": "B0Z"}], lambda m, v: m._asin_list(v)),
    ("listJoin", ["a", {"name": "n"}], lambda m, v: m._list_join(v)),
    ("badgeLabels", ["ADS", "x"], lambda m, v: m._enum_list_join(v, m.BADGE_LABELS)),
    ("trafficSourceLabels", "ad", lambda m, v: m._enum_list_join(v, m.TRAFFIC_SOURCE_LABELS)),
    ("trafficKeywordTypeLabels", ["PRIMARY"], lambda m, v: m._enum_list_join(v, m.TRAFFIC_KEYWORD_TYPE_LABELS)),
    (
        "conversionKeywordTypeLabels",
        ["LOST"],
        lambda m, v: m._enum_list_join(v, m.CONVERSION_KEYWORD_TYPE_LABELS),
    ),
]


@pytest.mark.parametrize("name, value, call", FORMATTER_CALLS, ids=[c[0] for c in FORMATTER_CALLS])
def test_formatter_transforms_call_their_formatter(xlsx, name, value, call):
    assert xlsx._apply_transform(value, name, ROW, site="jp") == call(xlsx, value)


def test_label_transforms_read_the_table_from_the_module(xlsx, monkeypatch):
    monkeypatch.setattr(xlsx, "BADGE_LABELS", {"ADS": "rebound"})
    assert xlsx._apply_transform(["ADS"], "badgeLabels", {}, site=SITE) == "rebound"


@pytest.mark.parametrize(
    "column, row, expected",
    [
        (ExportColumn("t", None, "b", "badgeFlag"), {"b": 1}, ""),
        (ExportColumn("t", "a", "b"), {"a": 0, "b": 9}, 0),
        (ExportColumn("t", "a", "b"), {"a": False, "b": 9}, False),
        (ExportColumn("t", "a", "b"), {"a": "", "b": 9}, 9),
        (ExportColumn("t", "a", "b"), {"b": None}, None),
        (ExportColumn("t", "a", "b", "badgeFlag"), {"a": ""}, ""),
        (ExportColumn("t", "a", "b", "divide10"), {"b": 45}, 4.5),
        (ExportColumn("t", "a", "", "divide10"), {"a": None, "": 45}, ""),
        (ExportColumn("t", "a.0.v"), {"a": [{"v": "x"}]}, "x"),
    ],
)
def test_column_value(xlsx, column, row, expected):
    assert xlsx._column_value(row, column, site=SITE) == expected


def test_column_value_reads_source_fallback_transform_in_order(xlsx):
    read = []

    class Column:
        def __getattr__(self, name):
            read.append(name)
            return {"source": "a", "fallback": "b", "transform": "booleanY"}[name]

    assert xlsx._column_value({"a": "", "b": 1}, Column(), site=SITE) == "Y"
    assert xlsx._column_value({"a": 2}, Column(), site=SITE) == "Y"
    assert read == ["source", "fallback", "transform", "source", "transform"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m._column_value([], ExportColumn("t", "a"), site="US"), "Argument 'row' has incorrect type"),
        (lambda m: m._column_value({}, ExportColumn("t", "a")), "missing 1 required keyword-only argument: 'site'"),
        (lambda m: m._column_value({}, loose_column("t", 5)), "missing 1 required keyword-only argument"),
        (lambda m: m._column_value({}, loose_column("t", 5), site="US"), "Argument 'field' has incorrect type"),
        (lambda m: m._column_value({}, loose_column("t", "a", 7), site="US"), "Argument 'field' has incorrect type"),
        (lambda m: m._column_value({}, loose_column("t", "a", None, 3), site="US"), "Argument 'transform'"),
        (lambda m: m._apply_transform(1, 3, {}, site="US"), "Argument 'transform' has incorrect type"),
        (lambda m: m._apply_transform(1, "x", [], site="US"), "Argument 'row' has incorrect type"),
        (lambda m: m._apply_transform(1, "x", {}, site=b"US"), "Argument 'site' has incorrect type"),
        (lambda m: m._apply_transform(1, "x", {}, "US"), "takes exactly 3 positional arguments (4 given)"),
    ],
)
def test_transform_argument_errors(xlsx, call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(xlsx)
