"""Every road to a workbook writes the same book: the rows as a list through the openpyxl engine
and through the native engine, and the rows streamed from a file and from standard input by
`tarvik export`. Rows are generated from a column table (a scenario's own, or a generated one
bound in place of `columns_for_scenario`): nested objects and lists whose keys repeat across
levels, in any order, with the side fields the transforms read. Every cell of every sheet is
equal, or every road fails with the same error."""

from __future__ import annotations

import contextlib
import datetime
import io
import json
import os
import random
import re
import sys
import threading
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarvik.cli import main
from tarvik.commands.common import one_line
from tarvik.seller_sprite.export import xlsx
from tarvik.seller_sprite.export.columns import ExportColumn, columns_for_scenario
from tests.support.paths import EXAMPLES, SCENARIOS

from .conftest import scalars, snapshot
from .test_cli_stream import tarvik_cli
from .test_native_engine import TRANSFORMS

# Fields transforms read beside their column's own value, and keys that also stand inside
# nested objects.
SIDE_FIELDS = ["station", "marketId", "asin", "bidMin", "bidMax", "label", "rank", "sellerId", "keyword"]
SITES = ["US", "JP", "DE", "XX"]


def snapshot_or_error(road: Any) -> tuple[str, Any]:
    try:
        return "ok", road()
    except Exception as error:  # noqa: BLE001 - failures are compared
        return "error", (type(error), str(error))


def list_road(rows: Any, out: Path, engine: str, scenario: str, site: str, word_sheet: Any) -> list[Any]:
    xlsx.export_rows_to_xlsx(
        rows=rows, output_path=out, scenario=scenario, site=site, high_frequency_rows=word_sheet, engine=engine
    )
    return snapshot(out)


def cli_road(argv: list[str], stdin_bytes: bytes | None, out: Path) -> tuple[str, Any]:
    """("ok", snapshot) or ("failed", stderr) of `tarvik export` run in this process (so a column
    table bound here is the one it uses); with `stdin_bytes`, the rows come through a pipe."""
    errors = io.StringIO()
    saved = sys.stdin
    feeder = None
    try:
        if stdin_bytes is not None:
            read_end, write_end = os.pipe()

            def feed() -> None:
                with open(write_end, "wb") as sink:
                    with contextlib.suppress(BrokenPipeError):
                        sink.write(stdin_bytes)

            feeder = threading.Thread(target=feed)
            feeder.start()
            sys.stdin = io.TextIOWrapper(open(read_end, "rb"))
        with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
            status = main(argv)
    finally:
        if feeder is not None:
            sys.stdin.close()
            sys.stdin = saved
            feeder.join()
    if status != 0:
        return "failed", (status, errors.getvalue())
    return "ok", snapshot(out)


def every_road(directory: Path, rows: list[dict[str, Any]], scenario: str, site: str, word_sheet: Any) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    document = json.dumps({"code": "OK", "data": {"items": rows}}, allow_nan=True).encode()
    rows_file = directory / "rows.json"
    rows_file.write_bytes(document)
    common = ["--scenario", scenario, "--site", site, "-q"]
    if word_sheet is not None:
        (directory / "words.json").write_text(json.dumps(word_sheet), encoding="utf-8")
        common += ["--words", str(directory / "words.json")]
    expected = snapshot_or_error(
        lambda: list_road(
            json.loads(document)["data"]["items"], directory / "a.xlsx", "openpyxl", scenario, site, word_sheet
        )
    )
    native = snapshot_or_error(
        lambda: list_road(
            json.loads(document)["data"]["items"], directory / "b.xlsx", "native", scenario, site, word_sheet
        )
    )
    assert native == expected
    from_file = cli_road(
        ["export", str(rows_file), "-o", str(directory / "c.xlsx"), *common], None, directory / "c.xlsx"
    )
    from_stdin = cli_road(["export", "-", "-o", str(directory / "d.xlsx"), *common], document, directory / "d.xlsx")
    for streamed in (from_file, from_stdin):
        if expected[0] == "ok":
            assert streamed == expected
        else:
            assert streamed[0] == "failed", expected
            assert one_line(expected[1][1]) in streamed[1][1]


# Generated column tables and rows.

segment_names = st.sampled_from(["a", "b", "rank", "label", "asin", "items", "data", "badge", "é"])
paths = st.lists(segment_names | st.sampled_from(["0", "1"]), min_size=1, max_size=3).map(".".join)
generated_columns = st.lists(
    st.builds(
        ExportColumn,
        title=st.text(alphabet="列标题ab", min_size=1, max_size=4),
        source=st.none() | st.just("") | paths | st.sampled_from(SIDE_FIELDS),
        fallback=st.none() | st.just("") | paths,
        transform=st.sampled_from(TRANSFORMS),
    ),
    min_size=1,
    max_size=6,
)


def column_paths(columns: list[ExportColumn]) -> list[str]:
    return [path for column in columns for path in (column.source, column.fallback) if path]


def put(container: Any, segments: list[str], value: Any) -> Any:
    """`container` with `value` at `segments`, making the objects and lists on the way."""
    if not segments:
        return value
    head, rest = segments[0], segments[1:]
    if re.fullmatch("[0-9]+", head) and isinstance(container, list):
        index = int(head)
        while len(container) <= index:
            container.append({})
        container[index] = put(container[index], rest, value)
        return container
    if not isinstance(container, dict):
        container = {}
    following = rest[0] if rest else ""
    inner = container.get(head, [] if re.fullmatch("[0-9]+", following) else {})
    container[head] = put(inner, rest, value)
    return container


def shuffled(value: Any, rng: random.Random) -> Any:
    if isinstance(value, dict):
        items = list(value.items())
        rng.shuffle(items)
        return {key: shuffled(inner, rng) for key, inner in items}
    if isinstance(value, list):
        return [shuffled(inner, rng) for inner in value]
    return value


@st.composite
def rows_for(draw: Any, columns: list[ExportColumn]) -> list[dict[str, Any]]:
    wanted = column_paths(columns)
    names = sorted({segment for path in wanted for segment in path.split(".")} | set(SIDE_FIELDS))
    keys = st.sampled_from(names) | st.text(max_size=3)
    leaves = scalars.filter(lambda v: not isinstance(v, str) or "\x00" not in v) | st.sampled_from(
        ["B000000001", "JAPAN", "AC", "https://x.y/z", "5"]
    )
    nested = st.recursive(
        leaves, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(keys, inner, max_size=4), max_leaves=8
    )
    rows = []
    for _ in range(draw(st.integers(1, 3))):
        row: Any = draw(st.dictionaries(keys, nested, max_size=4))
        for path in draw(st.lists(st.sampled_from(wanted), unique=True)) if wanted else []:
            row = put(row, path.split("."), draw(nested))
        for side in draw(st.lists(st.sampled_from(SIDE_FIELDS), unique=True, max_size=4)):
            row[side] = draw(leaves)
        rows.append(shuffled(row, draw(st.randoms(use_true_random=False))))
    return rows


word_sheets = st.none() | st.lists(
    st.dictionaries(st.sampled_from(["keyword", "word", "frequency", "percentage"]), scalars, max_size=3), max_size=3
)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data(), scenario=st.sampled_from(SCENARIOS), site=st.sampled_from(SITES), word_rows=word_sheets)
def test_a_scenarios_own_columns_by_every_road(tmp_path_factory, data, scenario, site, word_rows):
    rows = data.draw(rows_for(columns_for_scenario(scenario, site)))
    every_road(tmp_path_factory.mktemp("road"), rows, scenario, site, word_rows)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data(), columns=generated_columns, site=st.sampled_from(SITES), word_rows=word_sheets)
def test_a_rebound_column_table_by_every_road(tmp_path_factory, monkeypatch, data, columns, site, word_rows):
    rows = data.draw(rows_for(columns))
    with monkeypatch.context() as patch:
        patch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: columns)
        every_road(tmp_path_factory.mktemp("road"), rows, "rebound", site, word_rows)


@pytest.mark.parametrize(
    "rows, scenario",
    [
        ([{"asin": "B000000001", "rank": 3, "subcategories": [{"rank": 12, "label": "Lamps"}]}], "competitor-lookup"),
        ([{"asin": "B1", "variations": [{"asin": "B2"}], "badge": {"asin": 1}}], "product-research"),
        ([{"label": "x", "departments": [{"label": "Toys", "rank": 1}], "rank": {"label": 2}}], "product-research"),
    ],
)
def test_a_key_unused_at_the_top_is_kept_inside(tmp_path, rows, scenario):
    every_road(tmp_path, rows, scenario, "US", None)
    cells = snapshot(tmp_path / "c.xlsx")[0][3]
    if scenario == "competitor-lookup":
        assert any(value == "12" for _, value, *_ in cells)


@pytest.mark.parametrize("number", ["1e400", "-1e400", "Infinity"])
@pytest.mark.parametrize("where", ["main", "words"])
def test_an_infinite_number_is_refused_by_every_road(tmp_path, number, where):
    text = f'[{{"keyword": "k", "searches": {number}}}]'
    rows_file, words_file = tmp_path / "rows.json", tmp_path / "words.json"
    rows_file.write_text(text if where == "main" else '[{"keyword": "k"}]', encoding="utf-8")
    words_file.write_text(text.replace("searches", "frequency"), encoding="utf-8")
    for engine in ("openpyxl", "native"):
        with pytest.raises(ValueError, match=r"^no cell can hold the number -?inf($|\n)"):
            xlsx.export_rows_to_xlsx(
                rows=json.loads(rows_file.read_text()),
                output_path=tmp_path / "o.xlsx",
                scenario="keyword-miner",
                high_frequency_rows=json.loads(words_file.read_text()),
                engine=engine,
            )
        completed = tarvik_cli(
            "export", str(rows_file), "-o", str(tmp_path / "o.xlsx"), "--scenario", "keyword-miner",
            "--words", str(words_file), "--engine", engine,
        )  # fmt: skip
        assert completed.returncode == 2 and b"no cell can hold the number" in completed.stderr
        assert not (tmp_path / "o.xlsx").exists()


class FarOrdinal(datetime.date):
    def toordinal(self) -> int:
        return 10**30


class FarOrdinalMoment(datetime.datetime):
    def toordinal(self) -> int:
        return 10**30


class ClaimsToBeADate:
    __class__ = datetime.date  # type: ignore[assignment]
    year = 2024


class ClaimsToBeAMoment:
    __class__ = datetime.datetime  # type: ignore[assignment]


@pytest.mark.parametrize(
    "value",
    [
        FarOrdinal(2024, 5, 1),
        FarOrdinalMoment(1900, 2, 1, 12),
        ClaimsToBeADate(),
        ClaimsToBeAMoment(),
        datetime.date(1900, 2, 28),
        datetime.date(1900, 3, 1),
    ],
    ids=repr,
)
def test_hostile_dates_have_one_outcome_in_both_engines(tmp_path, value):
    outcomes = [
        snapshot_or_error(
            lambda engine=engine: list_road([{"d": value}], tmp_path / f"{engine}.xlsx", engine, "x", "US", None)
        )
        for engine in ("openpyxl", "native")
    ]
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize(
    "rows",
    [
        json.loads((EXAMPLES / "keyword-miner.json").read_text(encoding="utf-8"))["data"]["items"],
        [{"keyword": "k", "searches": 10**400}],
        [{"keyword": "bad \x01 text"}],
        [{"keyword": "k", "searches": float("inf")}],
    ],
    ids=["example", "int-too-large", "control-character", "infinite"],
)
def test_the_mcp_tool_and_the_command_take_the_same_road(tmp_path, rows):
    from tarvik.mcp.tools import ToolFailure, export_xlsx
    from tarvik.mcp.workbooks import ExportFolder

    rows_file = tmp_path / "rows.json"
    rows_file.write_text(json.dumps(rows, ensure_ascii=False), encoding="utf-8")
    out = tmp_path / "cli.xlsx"
    command = cli_road(["export", str(rows_file), "-o", str(out), "--scenario", "keyword-miner", "-q"], None, out)
    folder = ExportFolder(tmp_path / "exports")
    try:
        owner, name, _ = export_xlsx(folder, None, 1 << 30, rows, "keyword-miner", "tool.xlsx")
    except ToolFailure as failure:
        assert command[0] == "failed", failure
        underlying = str(failure).split(": ", 2)[-1]  # "rows cannot be exported: Kind: message"
        # Both show the message as one escaped line, as an MCP client and a terminal see it.
        assert command[1][0] == 2 and one_line(underlying) in command[1][1]
        return
    (tmp_path / "tool.xlsx").write_bytes(folder.read(None, owner, name))
    assert command == ("ok", snapshot(tmp_path / "tool.xlsx"))
