"""A value no cell can take fails the export with its own error unchanged, carrying one note that
names the row (counted from 1 over the rows given) and the field the value was read from: the
same on both engines and on the rows streamed from a JSON file."""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import Any

import pytest

from tarvik.seller_sprite.export import xlsx

ROADS = ["openpyxl", "native", "stream"]


def export(road: str, rows: list[dict[str, Any]], out: Path, scenario: str) -> None:
    if road == "stream":
        source = out.with_suffix(".json")
        source.write_text(json.dumps(rows, ensure_ascii=False), encoding="utf-8")
        xlsx._export_row_stream(source=str(source), output_path=out, scenario=scenario)
    else:
        xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario=scenario, engine=road)


def failure(call: Any) -> BaseException:
    try:
        call()
    except BaseException as error:  # noqa: BLE001 - the error itself is what is compared
        return error
    raise AssertionError("no error")


def own_error(call: Any) -> tuple[type[BaseException], tuple[Any, ...]]:
    error = failure(call)
    return type(error), error.args


# (scenario, bad row, the field the note names, the host's own error for that value, streamable)
CASES = [
    pytest.param("x", {"X": "abc\x01def"}, "X", None, True, id="a control character"),
    pytest.param("x", {"X": "\x1b]0;title\x07"}, "X", None, True, id="a terminal escape"),
    pytest.param(
        "market-research",
        {"avgRating10": "ten"},
        "avgRating10",
        lambda: float("ten"),
        True,
        id="a transform's value error",
    ),
    pytest.param(
        "market-research",
        {"avgPrice": [1]},
        "avgPrice",
        lambda: float([1]),  # type: ignore[arg-type]
        True,
        id="a transform's type error",
    ),
    pytest.param(
        "keyword-miner",
        {"keywordCn": "", "translation": "a\x02b"},
        "translation",
        None,
        True,
        id="the fallback field",
    ),
    pytest.param("x", {"X": [{1, 2}]}, "X", lambda: json.dumps([{1, 2}]), False, id="a nested set"),
    pytest.param("x", {"X": math.inf}, "X", None, False, id="an infinite real"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("scenario, bad, field, host, streamable", CASES)
def test_a_failing_cell_names_its_row_and_field(tmp_path, road, scenario, bad, field, host, streamable):
    if road == "stream" and not streamable:
        pytest.skip("JSON holds no such value")
    good = {key: "1" for key in bad}
    rows = [good, dict(good), bad, dict(good)]
    error = failure(lambda: export(road, rows, tmp_path / "out.xlsx", scenario))

    assert error.__notes__ == [f'row 3, field "{field}"']  # type: ignore[attr-defined]
    # The error itself is the one the value gives alone, and the host's own where there is one.
    engine = "native" if road == "stream" else road
    assert (type(error), error.args) == own_error(lambda: export(engine, [bad], tmp_path / "alone.xlsx", scenario))
    if host is not None:
        assert (type(error), error.args) == own_error(host)
    assert not (tmp_path / "out.xlsx").exists()


@pytest.mark.parametrize("engine", ["openpyxl", "native"])
@pytest.mark.parametrize("kind", [KeyboardInterrupt, MemoryError])
def test_an_interrupt_or_memory_error_gets_no_note(tmp_path, engine, kind):
    class Sudden:
        def __float__(self) -> float:
            raise kind("now")

    rows = [{"avgRating10": 1}, {"avgRating10": Sudden()}]
    error = failure(lambda: export(engine, rows, tmp_path / "out.xlsx", "market-research"))
    assert type(error) is kind and error.args == ("now",)
    assert not hasattr(error, "__notes__")


def test_a_note_is_added_to_the_notes_a_value_error_already_has(tmp_path):
    class Noted:
        def __float__(self) -> float:
            error = ValueError("bad amount")
            error.add_note("from the value")
            raise error

    rows = [{"avgPrice": Noted()}]
    error = failure(lambda: export("native", rows, tmp_path / "out.xlsx", "market-research"))
    assert error.__notes__ == ["from the value", 'row 1, field "avgPrice"']  # type: ignore[attr-defined]
