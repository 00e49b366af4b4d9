"""JSON object lines, joined lists, code labels, percentages, ranks and bid ranges."""

from __future__ import annotations

import json
from typing import Any

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

from tarvik.seller_sprite.export import xlsx
from tests.support.references import (
    NO_RANK,
    Marked,
    Shown,
    ref_bid_range,
    ref_enum_list_join,
    ref_field_join,
    ref_json_object_lines,
    ref_list_join,
    ref_percentage,
    ref_rank_page,
    ref_rank_position,
)

from .conftest import apply, outcome, plain_scalars, same

LABEL_TRANSFORMS = {
    "badgeLabels": "BADGE_LABELS",
    "trafficSourceLabels": "TRAFFIC_SOURCE_LABELS",
    "trafficKeywordTypeLabels": "TRAFFIC_KEYWORD_TYPE_LABELS",
    "conversionKeywordTypeLabels": "CONVERSION_KEYWORD_TYPE_LABELS",
}


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ('{"a": 1, "b": "x"}', "a:1\nb:x"),
        ({"a": 1, "b": "x"}, "a:1\nb:x"),
        ('{"k": 1.0, "t": true, "n": null}', "k:1.0\nt:True\nn:None"),
        ('{"a": 1, "b": 2, "a": 3}', "a:3\nb:2"),  # first position, last value
        ('{"specs": {"a": 1}, "l": [1, "x"]}', "specs:{'a': 1}\nl:[1, 'x']"),
        ('  {"x": NaN, "y": -Infinity}\n', "x:nan\ny:-inf"),
        ('{"big": 123456789012345678901234567890}', "big:123456789012345678901234567890"),
        ({1: None, None: 2.5}, "1:None\nNone:2.5"),
        ("[1, 2]", [1, 2]),
        ("null", None),
        ("true", True),
        ('"text"', "text"),
        ("{}", ""),
        ({}, ""),
        ("", ""),
        (None, ""),
        ("not json", "not json"),
        ('{"a": 1} x', '{"a": 1} x'),
        ("\ufeff{}", "\ufeff{}"),
        ("{'a': 1}", "{'a': 1}"),
        ("   ", "   "),
        ("1" * 5000, "1" * 5000),  # beyond the host's integer digit limit
        ([1, 2], [1, 2]),
        (0, 0),
        (False, False),
    ],
)
def test_json_object_lines(value: Any, expected: Any) -> None:
    result = apply(value, "jsonObjectLines")
    assert result == expected and type(result) is type(expected)


def test_json_object_lines_returns_the_value_itself() -> None:
    text = "no json here"
    items = [1, {"a": 2}]
    assert apply(text, "jsonObjectLines") is text
    assert apply(items, "jsonObjectLines") is items


@pytest.mark.parametrize(
    ("name", "value", "expected"),
    [
        ("departmentsJoin", [{"label": "Home"}, {"label": ""}, {"label": "Kitchen"}], "Home&Kitchen"),
        ("departmentsJoin", {"label": "Home"}, ""),
        ("departmentsJoin", [{"label": 3}, "Home", None, {"name": "x"}, {"label": 0}], "3"),
        ("departmentsJoin", "Home", ""),
        ("asinList", ["B0STR", {"x": 1}, {"asin": "B0X"}], "B0X"),
        ("asinList", [{"asin": "B01"}, {"asin": "B02"}], "B01,B02"),
        ("asinList", [], ""),
        ("listJoin", ["a", None, "", 3, {"x": 1}], 'a/3/{"x": 1}'),
        ("listJoin", [{"label": "", "name": "N"}], "N"),
        ("listJoin", [{"label": None, "name": 0, "code": "C", "value": "V"}], "C"),
        ("listJoin", [{"value": 0, "中": "文"}, True, 1.5, [1, "a"]], '{"value": 0, "中": "文"}/True/1.5/[1, \'a\']'),
        ("listJoin", "abc", "abc"),
        ("listJoin", 0, "0"),
        ("listJoin", {"a": 1}, "{'a': 1}"),
        ("listJoin", None, ""),
        ("listJoin", [], ""),
        ("trafficSourceLabels", "ad", "PPC广告"),
        ("trafficSourceLabels", ["AD", "ad", "SEARCH"], "PPC广告/PPC广告/自然搜索"),
        ("trafficSourceLabels", "UNKNOWN", "UNKNOWN"),
        ("badgeLabels", [1, None], "1/None"),
        ("badgeLabels", ["", "ads", True], "SP广告词/True"),
        ("badgeLabels", None, ""),
        ("badgeLabels", [], ""),
        ("conversionKeywordTypeLabels", 0, "0"),
        ("percentage", 0.1234, "12.34%"),
        ("percentage", 1, "100.00%"),
        ("percentage", "0.5", "50.00%"),
        ("percentage", -0.05, "-5.00%"),
        ("percentage", -0.00001, "-0.00%"),
        ("percentage", 0.00125, "0.12%"),
        ("percentage", True, "100.00%"),
        ("percentage", float("nan"), "nan%"),
        ("percentage", None, ""),
        ("rankPage", {"page": 2, "index": 15, "pageSize": 48}, "第2页,15/48"),
        ("rankPage", {"page": 1}, "第1页"),
        ("rankPage", {"page": 1, "index": 0, "pageSize": ""}, "第1页"),
        ("rankPage", {"page": 0, "index": 0, "pageSize": 0}, "第0页,0/0"),
        ("rankPage", {"index": 3, "pageSize": 48}, ""),
        ("rankPage", [1, 2], ""),
        ("rankPosition", {"position": 7}, 7),
        ("rankPosition", {"position": ""}, NO_RANK),
        ("rankPosition", {}, NO_RANK),
        ("rankPosition", None, NO_RANK),
        ("rankPosition", 0, 0),
        ("rankPosition", "12", "12"),
    ],
)
def test_formatting_cases(name: str, value: Any, expected: Any) -> None:
    result = apply(value, name)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    ("row", "expected"),
    [
        ({"bidMin": 0.5, "bidMax": 1.25}, "L0.50-L1.25"),
        ({"bidMin": 0, "bidMax": "2"}, "L0.00-L2.00"),
        ({"bidMin": 3, "bidMax": 1}, "L3.00-L1.00"),  # not reordered
        ({"bidMin": 2.675, "bidMax": 0.125}, "L2.67-L0.12"),
        ({"bidMax": 1}, "-"),
        ({"bidMin": 1, "bidMax": ""}, "-"),
        ({}, "-"),
    ],
)
def test_bid_range(row: dict[str, Any], expected: str, monkeypatch: pytest.MonkeyPatch) -> None:
    calls: list[str] = []

    def currency_label(site: str) -> str:
        calls.append(site)
        return "L"

    monkeypatch.setattr(xlsx, "currency_label", currency_label)
    assert apply(None, "bidRange", row, site="jp") == expected
    assert calls == ([] if expected == "-" else ["jp"])
    assert xlsx._bid_range(row, "jp") == expected
    assert xlsx._bid_range(row=row, site="jp") == expected


def test_bid_range_label_is_shown_in_its_text_form(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(xlsx, "currency_label", lambda site: 7)
    assert xlsx._bid_range({"bidMin": 1, "bidMax": 2}, site="US") == "71.00-72.00"


@pytest.mark.parametrize(
    ("name", "value", "error"),
    [
        ("percentage", "abc", ValueError),
        ("percentage", [1], TypeError),
        ("percentage", {}, TypeError),
        ("percentage", 10**400, OverflowError),
    ],
)
def test_conversions_that_fail(name: str, value: Any, error: type[Exception]) -> None:
    with pytest.raises(error):
        apply(value, name)


def test_bid_range_failures() -> None:
    with pytest.raises(ValueError):
        apply(None, "bidRange", {"bidMin": "x", "bidMax": 1})
    with pytest.raises(TypeError):
        apply(None, "bidRange", {"bidMin": 1, "bidMax": [2]})
    with pytest.raises(TypeError, match=r"^Argument 'site' has incorrect type \(expected str, got int\)$"):
        xlsx._bid_range({}, site=1)
    with pytest.raises(TypeError, match=r"^Argument 'row' has incorrect type \(expected dict, got list\)$"):
        xlsx._bid_range([], site="US")


def test_labels_must_be_a_dict(monkeypatch: pytest.MonkeyPatch) -> None:
    with pytest.raises(TypeError, match=r"^Argument 'labels' has incorrect type \(expected dict, got list\)$"):
        xlsx._enum_list_join("a", [])
    assert xlsx._enum_list_join(["a", "b"], labels={"a": "A"}) == "A/b"
    monkeypatch.setattr(xlsx, "BADGE_LABELS", {"ADS": "rebound"})
    assert apply("ADS", "badgeLabels") == "rebound"


def test_a_str_subclass_text_form_is_accepted() -> None:
    shown = xlsx._list_join(Shown("x"))
    assert shown == "x" and type(shown) is Marked
    assert xlsx._list_join([Shown("a"), Shown(""), "b"]) == "a/b"
    assert xlsx._enum_list_join([Shown("ad"), Shown("")], labels={"ad": "A"}) == "A"
    assert xlsx._departments_join([{"label": Shown("L")}, {"label": Shown("")}, {"label": "M"}]) == "L&&M"
    assert xlsx._asin_list([{"asin": Shown("")}]) == ""
    assert xlsx._asin_list([{"asin": Shown("")}, {"asin": "B1"}]) == ",B1"


def test_empty_parts_are_dropped_by_their_text() -> None:
    class Falsy(str):
        def __bool__(self) -> bool:
            return False

        def __len__(self) -> int:
            return 0

    # A part is dropped only when its text is empty, whatever its own __len__ says.
    assert xlsx._list_join([Falsy("a"), "", Falsy("")]) == "a"
    assert xlsx._enum_list_join([Falsy("k")], labels={}) == "k"
    with pytest.raises(TypeError, match="expected str instance, int found"):
        xlsx._enum_list_join(["a"], labels={"a": 0})  # type: ignore[dict-item]


# Generated inputs
scalars = plain_scalars("AD", "ad", "ADS", "AMAZON_CHOICH", "LOST", "primary", "None", "True", "0", text_size=6)
KEYS = ["label", "name", "code", "value", "asin", "x", "中"]
small_dicts = st.dictionaries(st.sampled_from(KEYS), scalars, max_size=4)
items = st.one_of(scalars, small_dicts, st.lists(scalars, max_size=3))
mixed = st.one_of(st.lists(items, max_size=6), items)


@given(value=mixed)
def test_lists_match_reference(value: Any) -> None:
    assert apply(value, "departmentsJoin") == ref_field_join(value, "label", "&")
    assert apply(value, "asinList") == ref_field_join(value, "asin", ",")
    assert same(outcome(apply, value, "listJoin"), outcome(ref_list_join, value))
    for name, table in LABEL_TRANSFORMS.items():
        assert apply(value, name) == ref_enum_list_join(value, getattr(xlsx, table))


@given(value=st.one_of(scalars, st.floats().map(repr), st.integers().map(str), mixed))
def test_percentage_matches_reference(value: Any) -> None:
    assert same(outcome(apply, value, "percentage"), outcome(ref_percentage, value))


ranks = st.one_of(
    st.fixed_dictionaries({}, optional={k: scalars for k in ["page", "index", "pageSize", "position"]}), mixed
)


@given(value=ranks)
def test_ranks_match_reference(value: Any) -> None:
    assert apply(value, "rankPage") == ref_rank_page(value)
    assert same(outcome(apply, value, "rankPosition"), outcome(ref_rank_position, value))


bounds = st.one_of(scalars, st.floats().map(str), st.lists(st.integers(), max_size=1))


@given(low=bounds, high=bounds, site=st.sampled_from(["US", "jp", "DE", "uk", "IN", "MX", "zz"]))
def test_bid_range_matches_reference(low: Any, high: Any, site: str) -> None:
    row = {"bidMin": low, "bidMax": high}
    assert same(outcome(apply, None, "bidRange", row, site=site), outcome(ref_bid_range, row, site))


json_values = st.recursive(
    st.one_of(
        st.none(),
        st.booleans(),
        st.integers(-(10**30), 10**30),
        st.floats(allow_nan=True, allow_infinity=True),
        st.text(max_size=6),
    ),
    lambda children: st.one_of(
        st.lists(children, max_size=3), st.dictionaries(st.text(max_size=4), children, max_size=4)
    ),
    max_leaves=12,
)


@st.composite
def json_texts(draw: st.DrawFn) -> str:
    """JSON documents in varied layouts, some with repeated keys or broken on purpose."""
    document = draw(json_values)
    separators = draw(st.sampled_from([(", ", ": "), (",", ":"), (" ,\n", " :\t")]))
    text = json.dumps(document, ensure_ascii=draw(st.booleans()), separators=separators)
    if isinstance(document, dict) and document and draw(st.booleans()):
        key = json.dumps(draw(st.sampled_from(sorted(document))))
        text = text[:-1] + (", " if len(text) > 2 else "") + f"{key}: {json.dumps(draw(json_values))}}}"
    space = st.text(alphabet=" \t\r\n", max_size=2)
    text = draw(space) + text + draw(space)
    mutation = draw(st.sampled_from(["none", "none", "none", "cut", "extra", "bom", "replace"]))
    if mutation == "cut" and len(text) > 1:
        text = text[: draw(st.integers(1, len(text) - 1))]
    elif mutation == "extra":
        text += draw(st.sampled_from(["x", "]", " 1", "{}", "\x00", "\u3000"]))
    elif mutation == "bom":
        text = "\ufeff" + text
    elif mutation == "replace" and text:
        at = draw(st.integers(0, len(text) - 1))
        text = text[:at] + draw(st.sampled_from(["'", "\\", "\x01", "N", "}", "1"])) + text[at + 1 :]
    return text


@given(value=st.one_of(json_texts(), st.text(max_size=12), json_values))
@example(value='{"a": 1, "a": {"b": [1.5, NaN]}, "c": "\\ud83d\\ude00"}')
@example(value="[1, 2] ")
@example(value='"\\ud800"')
def test_json_object_lines_matches_reference(value: Any) -> None:
    assert same(outcome(apply, value, "jsonObjectLines"), outcome(ref_json_object_lines, value))
