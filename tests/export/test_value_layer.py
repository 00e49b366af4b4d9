"""Field lookup, cell values, number formats and the blank and number tests."""

from __future__ import annotations

import json
import types
from collections import OrderedDict

import openpyxl  # type: ignore[import-untyped]
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from .conftest import outcome, ref_cell_value, ref_get_value, ref_is_blank, ref_is_number, same, values


@given(values)
def test_is_number_and_is_blank_follow_float_and_equality(xlsx, value):
    assert same(outcome(xlsx._is_number, value), outcome(ref_is_number, value))
    assert same(outcome(xlsx._is_blank, value), outcome(ref_is_blank, value))


@given(values)
def test_cell_value_follows_json_dumps(xlsx, value):
    expected = outcome(ref_cell_value, value)
    got = outcome(xlsx._cell_value, value)
    assert same(got, expected)
    if not isinstance(value, (bool, list, dict)):
        assert got[1] is value  # anything else is stored unchanged, not copied


paths = st.lists(st.sampled_from(["a", "b", "0", "1", "01", "9", "", "-1", "x", "²"]), min_size=1, max_size=4).map(
    ".".join
)


@given(st.dictionaries(st.sampled_from(["a", "b", "", "0"]), values, max_size=4), paths)
def test_get_value_follows_the_dotted_path(xlsx, row, field):
    assert same(outcome(xlsx._get_value, row, field), outcome(ref_get_value, row, field))


@pytest.mark.parametrize(
    "row, field, expected",
    [
        ({"a": [{"b": 1}, {"b": 2}]}, "a.1.b", 2),
        ({"a": [{"b": 1}, {"b": 2}]}, "a.2.b", None),
        ({"a": [10, 11, 12]}, "a.002", 12),
        ({"a": [10, 11, 12]}, "a.-1", None),
        ({"a": [10]}, "a.99999999999999999999999", None),
        ({"a": "text"}, "a.b", None),
        ({"": "empty key"}, "", "empty key"),
        ({"a": {"": {"b": 3}}}, "a..b", 3),
        ({"a": OrderedDict(b=4)}, "a.b", 4),
    ],
)
def test_get_value_cases(xlsx, row, field, expected):
    assert xlsx._get_value(row, field) == expected


def test_get_value_returns_the_stored_object_itself(xlsx):
    nested = {"k": [1]}
    assert xlsx._get_value({"a": nested}, "a") is nested


def test_collect_fields_keeps_first_appearance_order(xlsx):
    assert xlsx._collect_fields([{"a": 1, "b": 2}, {}, {"b": 3, "c": 4}, {"a": 5, 7: 6}]) == ["a", "b", "c", 7]
    assert xlsx._collect_fields([]) == []


@pytest.mark.parametrize("element", [None, "ab", 3])
def test_collect_fields_refuses_rows_without_keys(xlsx, element):
    with pytest.raises(AttributeError, match="keys"):
        xlsx._collect_fields([{"a": 1}, element])


@pytest.mark.parametrize(
    "value, expected",
    [
        (1234567, "#,##0"),
        (3.0, "#,##0"),
        (0.1, "#,##0.00"),
        (float("nan"), "#,##0.00"),
        (float("inf"), "#,##0.00"),
        (True, "General"),
        ("12", "General"),
        (None, "General"),
    ],
)
def test_apply_number_format(xlsx, value, expected):
    cell = openpyxl.Workbook().active.cell(row=1, column=1, value=value)
    xlsx._apply_number_format(cell)
    assert cell.number_format == expected
    assert cell.value is value or value is None


def test_apply_number_format_lets_the_overflow_through(xlsx):
    class Holder:
        value = 10**400
        number_format = "General"

    with pytest.raises(OverflowError):
        xlsx._apply_number_format(Holder())


def test_cell_value_of_unserialisable_content_is_the_json_error(xlsx):
    with pytest.raises(TypeError, match="not JSON serializable"):
        xlsx._cell_value([object()])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m._get_value([], "a"), "Argument 'row' has incorrect type (expected dict, got list)"),
        (lambda m: m._get_value({}, 1), "Argument 'field' has incorrect type (expected str, got int)"),
        (lambda m: m._get_value({}, "a", 1), "_get_value() takes exactly 2 positional arguments (3 given)"),
        (lambda m: m._get_value({}), "_get_value() missing 1 required positional argument: 'field'"),
        (lambda m: m._collect_fields(()), "Argument 'rows' has incorrect type (expected list, got tuple)"),
        (lambda m: m._cell_value(), "_cell_value() missing 1 required positional argument: 'value'"),
        (lambda m: m._is_blank(1, value=2), "_is_blank() got multiple values for argument 'value'"),
    ],
)
def test_value_layer_argument_errors(xlsx, call, message):
    with pytest.raises(TypeError) as error:
        call(xlsx)
    assert str(error.value) == message


def test_keyword_names_and_signatures(xlsx):
    import inspect

    assert xlsx._get_value(row={"a": 1}, field="a") == 1
    assert xlsx._cell_value(value=False) == "否"
    assert str(inspect.signature(xlsx._get_value)) == "(row, field)"
    assert json.loads(xlsx._cell_value({"k": [1, "中"]})) == {"k": [1, "中"]}


@settings(max_examples=50)
@given(st.integers(min_value=-(2**70), max_value=2**70) | st.floats())
def test_number_format_is_whole_exactly_for_whole_reals(xlsx, number):
    cell = openpyxl.Workbook().active.cell(row=1, column=1, value=number)
    xlsx._apply_number_format(cell)
    whole = float(number).is_integer()
    assert cell.number_format == ("#,##0" if whole else "#,##0.00")


class Scaled(int):
    """An int whose conversion to a real is its own."""

    def __float__(self) -> float:
        return int(self) + 0.5


class Whole(float):
    def __float__(self) -> float:
        return 2.0


@pytest.mark.parametrize("value, expected", [(Scaled(3), "#,##0.00"), (Whole(2.5), "#,##0")])
def test_number_format_follows_an_overridden_float(xlsx, value, expected):
    cell = types.SimpleNamespace(value=value, number_format="General")
    xlsx._apply_number_format(cell)
    assert cell.number_format == expected and cell.value is value
