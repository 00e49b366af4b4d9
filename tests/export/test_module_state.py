"""Each import of the module is its own module object with its own state: imported again it
shares nothing with the first copy, and it runs inside a subinterpreter."""

from __future__ import annotations

import gc
import sys
from pathlib import Path

import pytest

from tests.support.greenlets import first_started_ends_first, pause
from tests.support.interpreters import run_in_subinterpreters
from tests.support.modules import copy_aside

from .conftest import read_back

NAME = "tarvik.seller_sprite.export.xlsx"


@pytest.fixture
def fresh_copy(xlsx):
    """A second, independent copy of the module; the first is put back afterwards."""
    with copy_aside(NAME) as second:
        return second


def test_imported_again_the_module_is_independent_and_obeys_its_own_attributes(xlsx, fresh_copy, monkeypatch):
    second = fresh_copy
    assert second is not xlsx and second.SITE_TIMEZONES is not xlsx.SITE_TIMEZONES
    monkeypatch.setattr(second, "currency_label", lambda site: "<second>")
    monkeypatch.setattr(second, "BADGE_LABELS", {"ADS": "second"})
    monkeypatch.setattr(xlsx, "currency_label", lambda site: "<first>")
    assert second._apply_transform(2, "currency", {}, site="US") == "<second>2.00"
    assert xlsx._apply_transform(2, "currency", {}, site="US") == "<first>2.00"
    assert second._apply_transform("ADS", "badgeLabels", {}, site="US") == "second"
    assert xlsx._apply_transform("ADS", "badgeLabels", {}, site="US") == "SP广告词"
    # Cached objects (the JSON encoder, the transform table) belong to each copy.
    assert second._cell_value([1, "中"]) == xlsx._cell_value([1, "中"]) == '[1, "中"]'


def test_a_dropped_copy_leaves_the_first_working(xlsx, fresh_copy):
    fresh_copy._json_object_lines('{"a": 1}')
    fresh_copy._keyword_reverse_updated_time(1700000000000, site="us")
    functions = [fresh_copy._list_join]
    del fresh_copy
    gc.collect()
    assert functions[0](["a", "b"]) == "a/b"  # a function keeps its module alive
    del functions
    gc.collect()
    assert xlsx._list_join(["a", 1]) == "a/1"
    assert xlsx._keyword_reverse_updated_time(1700000000000, site="us") == "中11.15 06:13\n美11.14 14:13"


def test_exported_workbook_from_a_second_copy(xlsx, fresh_copy, tmp_path):
    result = fresh_copy.export_rows_to_xlsx(rows=[{"a": 1}], output_path=tmp_path / "x.xlsx", scenario="s")
    assert Path(result.path).is_file()


SUBINTERPRETER = """
from tarvik.seller_sprite.export import xlsx
report([
    xlsx._list_join(["a", None, 3, {"name": "n"}]),
    xlsx._apply_transform(0.125, "currency", {}, site="US"),
    xlsx._json_object_lines('{"a": [1, 2]}'),
    xlsx._keyword_reverse_updated_time(1700000000000, site="us"),
    xlsx._date_millis(1700000000000),
    xlsx._cell_value({"k": True}),
    xlsx._main_sheet_title(scenario="keyword-miner", site="us", period="30d", params={}, rows=[]),
])
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="subinterpreter modules arrived in 3.12")
def test_runs_in_a_subinterpreter(tmp_path):
    # 3.12's datetime C module cannot load in an isolated interpreter (see below); there a legacy
    # interpreter runs the module.
    [run] = run_in_subinterpreters(SUBINTERPRETER, tmp_path, isolated=sys.version_info >= (3, 13))
    assert run["failure"] is None, run["failure"]
    assert run["result"] == [
        "a/3/n",
        "$0.12",
        "a:[1, 2]",
        "中11.15 06:13\n美11.14 14:13",
        "2023-11-14",
        '{"k": true}',
        "US-keyword(0)_",
    ]


def test_a_failed_one_time_build_is_tried_again(fresh_copy, monkeypatch):
    # The first uses of the zone lookup and of the JSON reader fail at their imports; once the
    # imports work again, the same copy builds them on the next call.
    monkeypatch.setitem(sys.modules, "zoneinfo", None)
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        fresh_copy._timezone_for_site("us")
    with pytest.raises(ImportError):
        fresh_copy._json_object_lines('{"a": 1}')
    with pytest.raises(ImportError):
        fresh_copy._cell_value([1])
    monkeypatch.undo()
    assert str(fresh_copy._timezone_for_site("us")) == "America/Los_Angeles"
    assert fresh_copy._json_object_lines('{"a": 1}') == "a:1"
    assert fresh_copy._cell_value([1]) == "[1]"


@pytest.mark.skipif(sys.version_info[:2] != (3, 12), reason="3.12 only")
def test_an_isolated_312_interpreter_refuses_loading_cleanly(tmp_path):
    # The module needs datetime's C API, which 3.12 does not load in an isolated interpreter: it
    # says so, and the host refuses it before it starts loading.
    [run] = run_in_subinterpreters("from tarvik.seller_sprite.export import xlsx", tmp_path)
    assert "does not support loading in subinterpreters" in run["failure"]


def test_a_call_into_another_copy_from_inside_a_call_keeps_each_state(xlsx, fresh_copy, monkeypatch):
    copies = [fresh_copy]
    monkeypatch.setattr(fresh_copy, "currency_label", lambda site: "<second>")
    del fresh_copy

    class CallsSecond:
        def __str__(self) -> str:
            second = copies[0]
            return second._list_join(["x", second._cell_value([1]), second._apply_transform(1, "yen", {}, site="US")])

    # The outer call goes on with its own names and cached objects after the inner one returned.
    assert xlsx._list_join([CallsSecond(), "y", {"k": "中"}]) == 'x/[1]/<second>1.00/y/{"k": "中"}'
    assert xlsx._seller_nation(CallsSecond()) == "x/[1]/<second>1.00"
    monkeypatch.undo()
    copies.clear()
    gc.collect()
    assert xlsx._list_join(["a", {"k": 1}]) == 'a/{"k": 1}'


@pytest.mark.parametrize("engine", ["openpyxl", "native"])
@pytest.mark.parametrize("copies", [1, 2], ids=["one module", "two copies"])
def test_exports_paused_in_a_transform_each_end_with_their_own_module(
    request, xlsx, tmp_path, monkeypatch, engine, copies
):
    second_module = request.getfixturevalue("fresh_copy") if copies == 2 else xlsx
    modules = {"a": xlsx, "b": second_module}
    for module in modules.values():
        column = module.ExportColumn("价格", "price", transform="currency")
        monkeypatch.setattr(module, "columns_for_scenario", lambda scenario, site, column=column: [column])

    def pausing_label(label):
        def currency_label(site):
            pause()
            return label

        return currency_label

    # With one module the label is rebound once: both exports show it.
    monkeypatch.setattr(xlsx, "currency_label", pausing_label("<a>"))
    if copies == 2:
        monkeypatch.setattr(second_module, "currency_label", pausing_label("<b>"))
    rows = [{"price": 1.5}, {"price": 2}, {"price": None}]

    def export(key):
        return lambda: modules[key].export_rows_to_xlsx(
            rows=rows, output_path=tmp_path / f"{key}.xlsx", scenario="s", engine=engine
        )

    a, b = first_started_ends_first(export("a"), export("b"))
    assert not isinstance(a, Exception) and not isinstance(b, Exception), (a, b)
    for key, result in (("a", a), ("b", b)):
        label = "<b>" if key == "b" and copies == 2 else "<a>"
        sheet = read_back(result.path).active
        assert [cell.value for cell in sheet["A"]] == ["价格", f"{label}1.50", f"{label}2.00", None]
