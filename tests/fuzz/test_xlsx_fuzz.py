"""Differential and hostile-input fuzzing of the export module's helpers.

Every helper is run against a pure-Python statement of its rule on generated inputs: plain row
values, subclasses whose dunders are overridden, containers that mutate themselves (or the
container being walked) while they are read, keys with their own __eq__/__hash__, surrogates,
deep and huge values, and timestamps at the ends of the calendar. Each input is built twice from
the same recipe, once for the module and once for the reference, so side effects happen alike;
results, errors and what the call left of its inputs must match.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tarvik.seller_sprite.export import xlsx
from tarvik.seller_sprite.export.columns import ExportColumn
from tests.fuzz.budget import fuzz_settings
from tests.support.references import (
    OWN_TRANSFORMS,
    Shown,
    blank,
    ref_bid_range,
    ref_cell_value,
    ref_date_millis,
    ref_domain,
    ref_enum_list_join,
    ref_field_join,
    ref_get_value,
    ref_is_number,
    ref_json_object_lines,
    ref_keyword_time,
    ref_list_join,
    ref_own_transform,
    ref_percentage,
    ref_product_url,
    ref_rank_page,
    ref_rank_position,
    ref_seller_nation,
    ref_seller_url,
)
from tests.support.references import Marked as S

pytestmark = pytest.mark.fuzz

CASES = {"calls": 0}


@pytest.fixture(scope="module", autouse=True)
def report_cases():
    yield
    print(f"\nxlsx fuzz: {CASES['calls']} differential calls", file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# Hostile kinds. Each is deterministic given the recipe it was built from.


class Scaled(int):
    """An int with its own real conversion, text and index."""

    def __float__(self) -> float:
        return int(self) + 0.25

    def __index__(self) -> int:
        return 7

    def __str__(self) -> str:
        return f"i{int(self)}"


class Flipped(float):
    def __float__(self) -> float:
        return -float.__float__(self)


class Popping(dict):
    """A dict whose `get` removes what it reads (a row that changes as it is read)."""

    def get(self, key: Any, default: Any = None) -> Any:
        return self.pop(key, default)


class Odd(list):
    """A list that walks backwards and claims one element more than it has."""

    def __iter__(self):
        return iter(list(list.__iter__(self))[::-1])

    def __len__(self) -> int:
        return list.__len__(self) + 1


class Mutator:
    """An item whose text form pops (or appends to) the list it sits in."""

    def __init__(self, target: list[Any], grow: bool) -> None:
        self.target = target
        self.grow = grow

    def __str__(self) -> str:
        if self.grow:
            if list.__len__(self.target) < 12:
                self.target.append("g")
        elif list.__len__(self.target):
            self.target.pop()
        return "m"

    def __repr__(self) -> str:
        return f"Mutator({self.grow})"

    def __bool__(self) -> bool:
        return True


class Clearing(str):
    """A key equal to its text that empties a dict the first time it is compared."""

    victim: dict[Any, Any] | None = None

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        victim, self.victim = self.victim, None
        if victim is not None:
            victim.clear()
        return str.__eq__(self, other)


class Reentrant:
    """An object whose text form, truth and real conversion call back into the module."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        return xlsx._list_join([self.text, xlsx._cell_value([self.text]), {"label": xlsx._seller_nation(self.text)}])

    def __bool__(self) -> bool:
        return xlsx._is_number(xlsx._apply_transform(self.text, "percentSuffix", {}, site="US")[:-1] or "x")

    def __float__(self) -> float:
        return float(len(xlsx._json_object_lines('{"a": [1, 2]}')))

    def __repr__(self) -> str:
        return f"Reentrant({self.text!r})"


def clearing_row(key: str, value: Any) -> dict[Any, Any]:
    row: dict[Any, Any] = {}
    evil = Clearing(key)
    evil.victim = row
    row[evil] = value
    row["other"] = 1
    return row


SCALAR_KINDS: dict[str, Callable[[Any], Any]] = {
    "shown": Shown,
    "S": S,
    "reentrant": Reentrant,
    "scaled": Scaled,
    "flipped": Flipped,
}


def build(recipe: Any) -> Any:
    """Makes the object a recipe describes (a fresh one at every call)."""
    if not isinstance(recipe, tuple):
        return recipe
    kind, payload = recipe
    if kind == "list":
        return [build(item) for item in payload]
    if kind == "dict":
        return {key: build(value) for key, value in payload}
    if kind in SCALAR_KINDS:
        return SCALAR_KINDS[kind](payload)
    if kind == "popping":
        return Popping({key: build(value) for key, value in payload})
    if kind == "odd":
        return Odd(build(item) for item in payload)
    if kind == "mutating":
        grow, items = payload
        target: list[Any] = [build(item) for item in items]
        target.insert(len(target) // 2, Mutator(target, grow))
        return target
    if kind == "clearing":
        key, value = payload
        return clearing_row(key, build(value))
    raise AssertionError(kind)


def shape(value: Any, depth: int = 0) -> Any:
    """A comparable description of a value, read without running any of its own methods."""
    if depth > 50:
        return "..."
    kind = type(value).__name__
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, str):
        return (kind, str.__str__(value))
    if isinstance(value, int):
        return (kind, int.__repr__(value))
    if isinstance(value, float):
        return (kind, float.__repr__(value))
    if isinstance(value, list):
        return (kind, [shape(item, depth + 1) for item in list.__iter__(value)])
    if isinstance(value, dict):
        return (kind, [(shape(k, depth + 1), shape(v, depth + 1)) for k, v in dict.items(value)])
    if isinstance(value, tuple):
        return (kind, [shape(item, depth + 1) for item in value])
    if isinstance(value, Shown):
        return (kind, value.text)
    if isinstance(value, Reentrant):
        return (kind, value.text)
    if isinstance(value, Mutator):
        return (kind, value.grow)
    return (kind,)


def outcome(function: Callable[..., Any], *args: Any, **kwargs: Any) -> tuple[str, Any]:
    try:
        return ("ok", shape(function(*args, **kwargs)))
    except Exception as error:  # noqa: BLE001 - the error kind is what is compared
        return ("error", type(error).__name__)


def differential(native: Callable[..., Any], reference: Callable[..., Any], recipes: tuple[Any, ...], **kwargs):
    """Runs both on fresh inputs from the same recipes; outcomes and the inputs left must match."""
    native_inputs = [build(recipe) for recipe in recipes]
    reference_inputs = [build(recipe) for recipe in recipes]
    got = outcome(native, *native_inputs, **kwargs)
    expected = outcome(reference, *reference_inputs, **kwargs)
    CASES["calls"] += 1
    assert got == expected, (recipes, got, expected)
    assert shape(native_inputs) == shape(reference_inputs), recipes


# ---------------------------------------------------------------------------------------------
# References, written from the rules with Python's own builtins, one evaluation per read.


def ref_collect_fields(rows: list[Any]) -> list[Any]:
    result: list[Any] = []
    seen: set[Any] = set()
    for row in rows:
        for key in list(dict.keys(row)) if type(row) is dict else row.keys():
            if key not in seen:
                result.append(key)
                seen.add(key)
    return result


def ref_number_format(value: Any) -> str | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    real = float(value)
    return "#,##0" if math.isfinite(real) and real.is_integer() else "#,##0.00"


LABEL_TABLES = {
    "badgeLabels": "BADGE_LABELS",
    "trafficSourceLabels": "TRAFFIC_SOURCE_LABELS",
    "trafficKeywordTypeLabels": "TRAFFIC_KEYWORD_TYPE_LABELS",
    "conversionKeywordTypeLabels": "CONVERSION_KEYWORD_TYPE_LABELS",
}
TRANSFORMS = [
    "emptyIfNegative", "jsonObjectLines", "amazonProductUrl", "amazonSellerUrl", "badgeFlag",
    "amazonChoiceKeyword", "booleanY", "departmentsJoin", "percentage", "percentSuffix", "dateMillis",
    "keywordReverseUpdatedTime", "rankPosition", "rankPage", "divide10", "sellerNation", "currency", "yen",
    "bidRange", "asinList", "listJoin", *LABEL_TABLES,
]  # fmt: skip


# The transforms with a rule of their own: (value, row, site) -> cell.
REF_TRANSFORMS: dict[str, Callable[[Any, dict[str, Any], str], Any]] = {
    "jsonObjectLines": lambda value, row, site: ref_json_object_lines(value),
    "amazonProductUrl": lambda value, row, site: ref_product_url(value, row),
    "amazonSellerUrl": lambda value, row, site: ref_seller_url(value, row),
    "departmentsJoin": lambda value, row, site: ref_field_join(value, "label", "&"),
    "percentage": lambda value, row, site: ref_percentage(value),
    "dateMillis": lambda value, row, site: ref_date_millis(value),
    "keywordReverseUpdatedTime": lambda value, row, site: ref_keyword_time(value, site),
    "rankPosition": lambda value, row, site: ref_rank_position(value),
    "rankPage": lambda value, row, site: ref_rank_page(value),
    "sellerNation": lambda value, row, site: ref_seller_nation(value),
    "bidRange": lambda value, row, site: ref_bid_range(row, site),
    "asinList": lambda value, row, site: ref_field_join(value, "asin", ","),
    "listJoin": lambda value, row, site: ref_list_join(value),
}


def ref_apply_transform(value: Any, name: Any, row: dict[str, Any], *, site: str) -> Any:
    if name is None or name == "":
        return value
    if name in OWN_TRANSFORMS:
        return ref_own_transform(value, name, site)
    if name in REF_TRANSFORMS:
        return REF_TRANSFORMS[name](value, row, site)
    if name in LABEL_TABLES:
        return ref_enum_list_join(value, getattr(xlsx, LABEL_TABLES[name]))
    return value


def ref_column_value(row: dict[str, Any], column: Any, *, site: str) -> Any:
    source = column.source
    if source is None:
        return ""
    value = ref_get_value(row, source)
    if blank(value):
        fallback = column.fallback
        if fallback:
            value = ref_get_value(row, fallback)
    return ref_apply_transform(value, column.transform, row, site=site)


# ---------------------------------------------------------------------------------------------
# Recipes

surrogates = st.lists(st.integers(0xD800, 0xDFFF).map(chr), min_size=1, max_size=3).map("".join)
texts = st.one_of(
    st.text(max_size=8),
    surrogates,
    st.sampled_from(["", "HK", "http://x", "https", "ad", "ADS", "AD", "0", "1e3", " 12 ", "nan", "-3", "B0X"]),
)
numbers = st.one_of(
    st.integers(-(10**20), 10**20),
    st.integers(-(10**400), 10**400),
    st.floats(allow_nan=True, allow_infinity=True),
    st.booleans(),
)
plain = st.one_of(st.none(), numbers, texts)
odd_scalars = st.one_of(
    texts.map(lambda t: ("S", t)),
    texts.map(lambda t: ("shown", t)),
    texts.map(lambda t: ("reentrant", t)),
    st.integers(-(10**6), 10**6).map(lambda n: ("scaled", n)),
    st.floats(allow_nan=False, allow_infinity=False, width=32).map(lambda x: ("flipped", x)),
)
KEYS = ["label", "name", "code", "value", "asin", "page", "index", "pageSize", "position", "x", "中"]
scalars = st.one_of(plain, odd_scalars)


def containers(inner: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    pairs = st.lists(st.tuples(st.sampled_from(KEYS), inner), max_size=4, unique_by=lambda p: p[0])
    items = st.lists(inner, max_size=5)
    return st.one_of(
        items.map(lambda x: ("list", x)),
        pairs.map(lambda x: ("dict", x)),
        pairs.map(lambda x: ("popping", x)),
        items.map(lambda x: ("odd", x)),
        st.tuples(st.booleans(), items).map(lambda x: ("mutating", x)),
        st.tuples(st.sampled_from(KEYS), inner).map(lambda x: ("clearing", x)),
    )


recipes = st.recursive(scalars, containers, max_leaves=10)
ROW_KEYS = ["station", "marketId", "asin", "bidMin", "bidMax", "a", "b"]
row_values = st.one_of(
    recipes,
    st.sampled_from(["JAPAN", "japan", "GERMANY", "MEXICO", "ß"]).map(lambda t: ("S", t)),
    st.sampled_from([6, 4, 6.0, 10]).map(lambda n: ("scaled", n) if isinstance(n, int) else n),
)
rows = st.one_of(
    st.lists(st.tuples(st.sampled_from(ROW_KEYS), row_values), max_size=5, unique_by=lambda p: p[0]).map(
        lambda x: ("dict", x)
    ),
    st.tuples(st.sampled_from(ROW_KEYS), row_values).map(lambda x: ("clearing", x)),
)
sites = st.sampled_from(["US", "us", "jp", "UK", "in", "cn", "MX", "zz", "ß", "\ud800", ""])


# ---------------------------------------------------------------------------------------------
# Harness


@fuzz_settings(150)
@given(value=recipes, row=rows, name=st.sampled_from([*TRANSFORMS, None, "", "unknown"]), site=sites)
def test_every_transform_matches_its_rule(value, row, name, site):
    differential(xlsx._apply_transform, ref_apply_transform, (value, name, row), site=site)


ONE_VALUE = [
    (xlsx._is_blank, blank),
    (xlsx._is_number, ref_is_number),
    (xlsx._cell_value, ref_cell_value),
    (xlsx._json_object_lines, ref_json_object_lines),
    (xlsx._departments_join, lambda v: ref_field_join(v, "label", "&")),
    (xlsx._asin_list, lambda v: ref_field_join(v, "asin", ",")),
    (xlsx._list_join, ref_list_join),
    (xlsx._percentage, ref_percentage),
    (xlsx._rank_page, ref_rank_page),
    (xlsx._rank_position, ref_rank_position),
    (xlsx._seller_nation, ref_seller_nation),
    (xlsx._date_millis, ref_date_millis),
]


@fuzz_settings(150)
@given(value=recipes, which=st.sampled_from(range(len(ONE_VALUE))))
def test_one_value_helpers_match_their_rules(value, which):
    native, reference = ONE_VALUE[which]
    differential(native, reference, (value,))


@fuzz_settings(100)
@given(value=recipes, row=rows, site=sites, labels=st.lists(st.tuples(texts, scalars), max_size=4))
def test_row_helpers_match_their_rules(value, row, site, labels):
    differential(xlsx._amazon_product_url, ref_product_url, (value, row))
    differential(xlsx._amazon_seller_url, ref_seller_url, (value, row))
    differential(xlsx._amazon_domain, ref_domain, (row,))
    differential(xlsx._bid_range, ref_bid_range, (row, site))
    differential(xlsx._keyword_reverse_updated_time, ref_keyword_time, (value, site))
    differential(xlsx._enum_list_join, ref_enum_list_join, (value, ("dict", labels)))


paths = st.lists(st.sampled_from(["a", "b", "0", "1", "00", "label", "", "x"]), min_size=1, max_size=4).map(".".join)


@fuzz_settings(150)
@given(row=recipes.map(lambda r: ("dict", [("a", r), ("b", ("list", [r, r]))])), field=paths)
def test_field_paths_match_their_rule(row, field):
    differential(xlsx._get_value, ref_get_value, (row, field))


@fuzz_settings(100)
@given(
    row=rows,
    source=st.one_of(st.none(), paths, st.sampled_from(["asin", "station", "bidMin"])),
    fallback=st.one_of(st.none(), st.just(""), paths, st.just(0)),
    transform=st.sampled_from([*TRANSFORMS, None, ""]),
    site=sites,
)
def test_column_values_match_their_rule(row, source, fallback, transform, site):
    column = ExportColumn("t", source, fallback, transform)
    differential(xlsx._column_value, ref_column_value, (row, column), site=site)


@fuzz_settings(100)
@given(rows_=st.lists(st.one_of(rows, recipes), max_size=4))
def test_collected_fields_match_their_rule(rows_):
    differential(xlsx._collect_fields, ref_collect_fields, (("list", rows_),))


@fuzz_settings(100)
@given(value=st.one_of(numbers, odd_scalars))
def test_number_formats_match_their_rule(value):
    def native(v: Any) -> Any:
        cell = SimpleNamespace(value=v, number_format=None)
        xlsx._apply_number_format(cell)
        return cell.number_format

    differential(native, ref_number_format, (value,))


def ref_safe_title(value: str) -> str:
    kept = "".join(c for c in value if c not in "[]:*?/\\")
    return (kept or "seller-sprite")[:31]


def ref_period_label(period: str) -> str:
    return "Last-30-days" if period in ("", "30d", "nearly", "latest30", "last30") else period.replace("-", "")


def ref_main_title(*, scenario: str, site: str, period: str, params: dict[str, Any], rows: list[Any]) -> str:
    def first(*keys: str, fallback: str) -> str:
        for key in keys:
            found = params.get(key)
            if found:
                return str.__str__(str(found))
        return fallback

    upper, count = site.upper(), str(len(rows))
    if scenario == "keyword-miner":
        raw = upper + "-" + first("keyword", "q", fallback="keyword") + "(" + count + ")_"
    elif scenario == "keyword-reverse":
        raw = upper + "-" + first("asin", "q", fallback="ASIN") + "-Keywords(" + count + ")_"
    elif scenario in ("product-research", "competitor-lookup", "market-research"):
        prefix = {"product-research": "Product-", "competitor-lookup": "Competitor-"}.get(scenario, "Market-research-")
        raw = prefix + upper + "-" + ref_period_label(period)
    else:
        raw = scenario
    return ref_safe_title(raw)


def ref_width(title: str) -> int:
    for texts_, width in [
        (("标题", "详细参数", "卖家信息"), 48),
        (("链接", "主图", "前十ASIN"), 38),
        (("类目路径", "尺寸"), 32),
        (("ASIN", "SKU", "品牌"), 18),
    ]:
        if any(text in title for text in texts_):
            return width
    return max(12, min(22, 2 * len(title) + 4))


title_texts = st.one_of(texts, st.text(alphabet="[]:*?/\\ab标题链接ASIN-", max_size=40))


@fuzz_settings(100)
@given(
    scenario=st.one_of(
        st.sampled_from(
            ["keyword-miner", "keyword-reverse", "product-research", "competitor-lookup", "market-research"]
        ),
        title_texts,
    ),
    site=sites,
    period=title_texts,
    params=st.lists(st.tuples(st.sampled_from(["keyword", "q", "asin"]), scalars), max_size=3),
    count=st.integers(0, 3),
    title=title_texts,
)
def test_titles_and_widths_match_their_rules(scenario, site, period, params, count, title):
    kwargs = {"scenario": scenario, "site": site, "period": period, "rows": [{}] * count}
    differential(
        lambda p: xlsx._main_sheet_title(params=p, **kwargs),
        lambda p: ref_main_title(params=p, **kwargs),
        (("dict", params),),
    )
    differential(xlsx._safe_sheet_title, ref_safe_title, (title,))
    differential(xlsx._period_label, ref_period_label, (period,))
    differential(xlsx._column_width, ref_width, (title,))


MIN_MILLIS, MAX_MILLIS = -62135596800000, 253402300799999
calendar_ends = st.one_of(
    st.integers(MIN_MILLIS - 86400000, MIN_MILLIS + 86400000),
    st.integers(MAX_MILLIS - 86400000, MAX_MILLIS + 86400000),
    st.floats(MIN_MILLIS - 1e8, MIN_MILLIS + 1e8),
    st.floats(MAX_MILLIS - 1e8, MAX_MILLIS + 1e8),
    st.integers(-30610224000000 - 86400000, -30610137600000 + 86400000),
)


@fuzz_settings(100)
@given(
    millis=st.one_of(calendar_ends, calendar_ends.map(lambda m: ("scaled", m) if isinstance(m, int) else m)),
    site=sites,
)
def test_timestamps_at_the_ends_of_the_calendar(millis, site):
    differential(xlsx._date_millis, ref_date_millis, (millis,))
    differential(xlsx._keyword_reverse_updated_time, ref_keyword_time, (millis, site))


# ---------------------------------------------------------------------------------------------
# Deep and huge values


def deep_list(depth: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(depth):
        value = [value]
    return value


def deep_dict(depth: int) -> dict[str, Any]:
    value: dict[str, Any] = {}
    for _ in range(depth):
        value = {"label": value}
    return value


@pytest.mark.parametrize("depth", [10, 900, 10000])
def test_deep_values(depth):
    for native, reference in ONE_VALUE:
        for make in (deep_list, deep_dict):
            differential(native, reference, (make(depth),))
    for name in TRANSFORMS:
        differential(xlsx._apply_transform, ref_apply_transform, (deep_list(depth), name, {}), site="US")
    differential(xlsx._get_value, ref_get_value, (deep_dict(depth), ".".join(["label"] * min(depth, 2000))))


HUGE = 2_000_000


@pytest.mark.parametrize(
    "value",
    [
        "a" * HUGE,
        "中" * HUGE,
        "\ud800" * HUGE,
        "[" * HUGE,
        '{"a": ' * 10000,
        ["x"] * 30000,
        [{"label": "中" * 100}] * 3000,
        10**4000,
    ],
    ids=["ascii", "cjk", "surrogates", "brackets", "open-objects", "long-list", "long-dicts", "huge-int"],
)
def test_huge_values(value):
    for native, reference in ONE_VALUE:
        differential(native, reference, (value,))
    if isinstance(value, str):
        differential(xlsx._safe_sheet_title, ref_safe_title, (value,))
        differential(xlsx._column_width, ref_width, (value,))
        differential(xlsx._period_label, ref_period_label, (value,))
        differential(xlsx._get_value, ref_get_value, (("dict", [("a", 1)]), value))


# ---------------------------------------------------------------------------------------------
# Whole exports with hostile rows: whatever the rows do while they are read, the export ends in a
# workbook or an ordinary error, never in a crash.


@fuzz_settings(15)
@given(
    rows_=st.lists(rows, max_size=3),
    words=st.lists(
        st.lists(st.tuples(st.sampled_from(["keyword", "word", "frequency", "百分比"]), scalars)), max_size=2
    ),
    scenario=st.sampled_from(["keyword-miner", "product-research", "other"]),
)
def test_exports_with_hostile_rows(tmp_path_factory, rows_, words, scenario):
    out = tmp_path_factory.mktemp("export") / "book.xlsx"
    word_rows = [build(("popping", pairs)) for pairs in words]
    CASES["calls"] += 1
    try:
        result = xlsx.export_rows_to_xlsx(
            rows=[build(row) for row in rows_],
            output_path=out,
            scenario=scenario,
            params={"keyword": Shown("k")},
            high_frequency_rows=word_rows,
        )
    except Exception:  # noqa: BLE001 - any ordinary error is an acceptable end
        assert not out.exists()
    else:
        assert result.path == str(out.resolve())


# ---------------------------------------------------------------------------------------------
# Inputs changed while an export reads them, from a value's own method and from another thread:
# rows, row dicts, word rows, columns and params. Each engine ends in a whole workbook or an
# ordinary error.

ACTIONS = ["clear", "cut", "grow", "replace", "reverse"]
TARGETS = ["rows", "row", "words", "word", "columns", "params"]


def act(target: Any, action: str) -> None:
    if isinstance(target, dict):
        if action in ("clear", "cut"):
            target.clear()
        else:
            target["a"] = action
    elif action == "clear":
        target.clear()
    elif action == "cut":
        del target[1:]
    elif action == "grow":
        if len(target) < 12000:  # a list that grows faster than it is read must still end
            target.extend(target[:3])
    elif action == "replace":
        target[: len(target) // 2] = [None, {"a": 1}]
    else:
        target.reverse()


class Meddler(str):
    """A text whose text form and truth change what the export is reading."""

    plan: list[tuple[str, str]] = []
    inputs: dict[str, Any] = {}

    def meddle(self) -> None:
        if self.plan:
            target, action = self.plan.pop()
            act(self.inputs[target], action)

    def __str__(self) -> str:
        self.meddle()
        return "m"

    def __bool__(self) -> bool:
        self.meddle()
        return True


def whole_workbook(path: Any) -> None:
    import zipfile
    from xml.etree import ElementTree

    main = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
    with zipfile.ZipFile(path) as archive:
        assert archive.testzip() is None
        for name in archive.namelist():
            if name.startswith("xl/worksheets/"):
                data = ElementTree.fromstring(archive.read(name)).find(f"{main}sheetData")
                assert data is not None and all(row.tag == f"{main}row" for row in data)


def mutable_inputs(size: int) -> dict[str, Any]:
    rows_ = [{"a": i, "b": f"t{i}", "c": [i]} for i in range(size)]
    words = [{"word": f"w{i}", "frequency": i} for i in range(size)]
    columns = [ExportColumn("a", "a"), ExportColumn("b", "b"), ExportColumn("c", "c", None, "listJoin")]
    return {"rows": rows_, "row": rows_[0], "words": words, "word": words[0], "columns": columns, "params": {}}


def export_both(tmp_path_factory: Any, make: Any) -> None:
    saved = xlsx.columns_for_scenario
    try:
        for engine in ("openpyxl", "native"):
            inputs = make()
            xlsx.columns_for_scenario = lambda scenario, site, c=inputs["columns"]: c
            out = tmp_path_factory.mktemp("meddled") / "book.xlsx"
            CASES["calls"] += 1
            try:
                xlsx.export_rows_to_xlsx(
                    rows=inputs["rows"],
                    output_path=out,
                    scenario="keyword-miner",
                    engine=engine,
                    params=inputs["params"],
                    high_frequency_rows=inputs["words"],
                )
            except Exception:  # noqa: BLE001 - any ordinary error is an acceptable end
                assert not out.exists()
            else:
                whole_workbook(out)
    finally:
        xlsx.columns_for_scenario = saved


@fuzz_settings(25)
@given(
    plan=st.lists(st.tuples(st.sampled_from(TARGETS), st.sampled_from(ACTIONS)), min_size=1, max_size=4),
    places=st.lists(st.tuples(st.sampled_from(["rows", "words", "params"]), st.integers(0, 7)), min_size=1),
    size=st.integers(1, 8),
)
def test_exports_while_callbacks_change_the_inputs(tmp_path_factory, plan, places, size):
    def make() -> dict[str, Any]:
        inputs = mutable_inputs(size)
        Meddler.plan, Meddler.inputs = list(plan), inputs
        for where, index in places:
            if where == "params":
                inputs["params"]["keyword"] = Meddler("k")
            elif where == "rows":
                inputs["rows"][index % size]["b"] = Meddler("v")
            else:
                inputs["words"][index % size]["word"] = Meddler("w")
        return inputs

    export_both(tmp_path_factory, make)


@fuzz_settings(3)
@given(plan=st.lists(st.tuples(st.sampled_from(TARGETS), st.sampled_from(ACTIONS)), min_size=1, max_size=6))
def test_exports_while_another_thread_changes_the_inputs(tmp_path_factory, plan):
    import threading
    import time

    done = threading.Event()
    current: dict[str, Any] = {}

    def meddle() -> None:
        # A bounded number of changes, spread over the export: the reader gets the interpreter
        # lock between them.
        for step in range(400):
            if done.is_set():
                return
            if current:
                target, action = plan[step % len(plan)]
                act(current[target], action)
            time.sleep(0.0002)

    def make() -> dict[str, Any]:
        inputs = mutable_inputs(3000)
        current.update(inputs)
        return inputs

    thread = threading.Thread(target=meddle)
    thread.start()
    try:
        export_both(tmp_path_factory, make)
    finally:
        done.set()
        thread.join()
