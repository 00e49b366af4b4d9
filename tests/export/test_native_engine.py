"""engine="native" against engine="openpyxl": read back with openpyxl, the two workbooks of the
same call are the same (sheets, values, data types, number formats, bold, fill, alignment,
widths, panes), and a call that fails fails alike with the same error."""

from __future__ import annotations

import datetime
import decimal
import errno
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from openpyxl.utils.exceptions import IllegalCharacterError  # type: ignore[import-untyped]

from tarvik.cli import main
from tarvik.seller_sprite.export.columns import ExportColumn
from tests.support.columns import SERVICE_COLUMN_ENTRIES
from tests.support.paths import EXAMPLES, SCENARIOS

from .conftest import snapshot, values

TRANSFORMS = [
    "emptyIfNegative",
    "jsonObjectLines",
    "amazonProductUrl",
    "amazonSellerUrl",
    "badgeFlag",
    "amazonChoiceKeyword",
    "booleanY",
    "departmentsJoin",
    "percentage",
    "percentSuffix",
    "dateMillis",
    "keywordReverseUpdatedTime",
    "rankPosition",
    "rankPage",
    "divide10",
    "sellerNation",
    "currency",
    "yen",
    "bidRange",
    "asinList",
    "listJoin",
    "badgeLabels",
    "trafficSourceLabels",
    "trafficKeywordTypeLabels",
    "conversionKeywordTypeLabels",
    "noSuchTransform",
    None,
]
FIELDS = ["a", "b", "bidMin", "bidMax", "asin", "sellerId", "station", "marketId", "n"]
# One column per transform, each reading one field (some through a dotted path or a fallback).
TRANSFORM_COLUMNS = [
    ExportColumn(f"列{i} {name}", FIELDS[i % len(FIELDS)] if i % 5 else "n.0", FIELDS[(i + 1) % len(FIELDS)], name)
    for i, name in enumerate(TRANSFORMS)
]
WORD_KEYS = ["keyword", "词语", "word", "frequency", "出现频次", "percentage", "百分比"]


def run(xlsx: Any, directory: Path, engine: str, **kwargs: Any) -> tuple[str, Any]:
    """("ok", what openpyxl reads back) or ("error", (type, message)); a failure writes no file."""
    out = directory / engine / "out.xlsx"
    kwargs.setdefault("scenario", "keyword-miner")
    try:
        result = xlsx.export_rows_to_xlsx(output_path=out, engine=engine, **kwargs)
    except Exception as error:  # noqa: BLE001 - failures are compared
        assert not out.exists() and os.listdir(out.parent) == []
        return "error", (type(error), str(error))
    assert result.path == str(out.resolve())
    return "ok", snapshot(out)


def both(xlsx: Any, columns: Any = None, **kwargs: Any) -> tuple[tuple[str, Any], tuple[str, Any]]:
    saved = xlsx.columns_for_scenario
    if columns is not None:
        xlsx.columns_for_scenario = lambda scenario, site: columns
    try:
        with tempfile.TemporaryDirectory() as tmp:
            return run(xlsx, Path(tmp), "openpyxl", **kwargs), run(xlsx, Path(tmp), "native", **kwargs)
    finally:
        xlsx.columns_for_scenario = saved


def assert_same(xlsx: Any, columns: Any = None, **kwargs: Any) -> tuple[str, Any]:
    expected, actual = both(xlsx, columns, **kwargs)
    assert actual == expected
    return actual


def example_rows(name: str) -> list[dict[str, Any]]:
    document = json.loads((EXAMPLES / f"{name}.json").read_text(encoding="utf-8"))
    if isinstance(document, dict):
        data = document.get("data")
        document = data.get("items", data) if isinstance(data, dict) else data
    assert isinstance(document, list)
    return document


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_every_scenario_with_its_example_rows_and_words(xlsx, scenario):
    words = example_rows("keyword-miner-words")
    params = {"keyword": "蓝牙 耳机", "asin": "B0/C1"}
    outcome = assert_same(
        xlsx,
        rows=example_rows(scenario),
        scenario=scenario,
        site="us",
        period="2024-05",
        params=params,
        high_frequency_rows=words,
    )
    assert outcome[0] == "ok" and [sheet[0] for sheet in outcome[1]][1] == "Unique Words"


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_every_scenario_without_rows(xlsx, scenario):
    assert assert_same(xlsx, rows=[], scenario=scenario, site="JP")[0] == "ok"


# A column per transform, each reading the field the research service fills for it.
SERVICE_COLUMNS = [ExportColumn(*entry) for entry in SERVICE_COLUMN_ENTRIES]


def service_rows(count: int) -> list[dict[str, Any]]:
    rows = []
    for i in range(count):
        rows.append(
            {
                "rank": i % 7 - 3,
                "specs": {"颜色": "黑色", "续航": f"{i}小时"} if i % 2 else '{"防水": "IPX7"}',
                "asin": f"B0{i:08d}",
                "sellerId": f"A{i:013d}" if i % 4 else None,
                "badge": {"amazonChoice": i % 3 == 0, "bestSeller": i % 5 == 0},
                "amazonChoice": f"earbuds {i}" if i % 3 == 0 else None,
                "departments": [{"label": "Electronics"}, {"label": "Earbud <Headphones> & more"}],
                "purchaseRate": 0.0125 * i,
                "profit": 12.5 + i,
                "availableDate": 1600000000000 + i * 3600000,
                "updatedTime": 1700000000000 + i * 61000,
                "rankPosition": {"page": 1 + i % 3, "index": 1 + i % 48, "pageSize": 48, "position": i % 144},
                "rating10": 30 + i % 20,
                "sellerNation": ["CN", "HK", "US", None][i % 4],
                "price": None if i % 10 == 0 else 5.5 + i * 1.25,
                "listPrice": 19.99,
                "bidMin": 0.25 + i / 100,
                "bidMax": 1.5,
                "top10Asins": [{"asin": f"B0{i:04d}{n:04d}"} for n in range(3)],
                "tags": ["Prime", {"label": "Best Seller"}, None, 3],
                "badges": ["NATURAL_SEARCHING", "AMAZON_CHOICE", "unknownCode"][: i % 4],
                "trafficSources": ["SEARCH", "AD", "official"][: i % 3],
                "trafficKeywordType": ["PRIMARY", "precise", None][i % 3],
                "conversionKeywordType": ["EXCELLENT", "lost", "STABLE"][i % 3],
                "searches": [i * 1000, i * 0.5, "#N/A", "=1+1", True, None][i % 6],
            }
        )
    return rows


@pytest.mark.parametrize("site", ["US", "JP", "de"])
def test_every_transform_on_rows_shaped_like_the_service(xlsx, site):
    outcome = assert_same(xlsx, SERVICE_COLUMNS, rows=service_rows(60), site=site)
    assert outcome[0] == "ok"


rows_strategy = st.lists(st.dictionaries(st.sampled_from(FIELDS), values, max_size=6), max_size=4)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rows=rows_strategy, site=st.sampled_from(["US", "jp", "DE"]))
def test_generated_rows_through_every_transform(xlsx, rows, site):
    assert_same(xlsx, TRANSFORM_COLUMNS, rows=rows, site=site)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rows=st.lists(st.dictionaries(st.text(max_size=6), values, max_size=4), max_size=4))
def test_generated_rows_with_columns_named_after_their_fields(xlsx, rows):
    assert_same(xlsx, [], rows=rows, scenario="other")


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(words=st.lists(st.dictionaries(st.sampled_from(WORD_KEYS), values, max_size=4), min_size=1, max_size=4))
def test_generated_word_sheet(xlsx, words):
    assert_same(xlsx, rows=[], scenario="x", high_frequency_rows=words)


AWARE = datetime.datetime(2024, 1, 1, 8, tzinfo=datetime.UTC)


@pytest.mark.parametrize(
    "value",
    [
        "=SUM(A1:A3)",
        "=",
        "#N/A",
        "#DIV/0!",
        "#n/a",
        "",
        " lead",
        "trail\t",
        "a\r\nb\rc",
        "<&>\"' ]]> &amp;",
        "蓝牙耳机 😀 \u0085\x7f\u2028",
        "x" * 40000,
        "=" + "y" * 40000,
        2**53 + 1,
        -(2**63),
        10**20,
        10**308,
        10**400,
        -0.0,
        1e-7,
        0.1 + 0.2,
        123456789.125,
        float("nan"),
        float("-inf"),
        True,
        [1, "二", None, float("nan")],
        decimal.Decimal("1.25"),
        decimal.Decimal("NaN"),
        datetime.datetime(2024, 2, 29, 13, 45, 30, 123456),
        datetime.datetime(1900, 2, 1),
        datetime.date(2024, 5, 1),
        datetime.time(23, 59, 59, 500000),
        datetime.timedelta(days=2, hours=3, microseconds=7),
        AWARE,
        b"bytes \xe4\xb8\xad",
        b"\xff",
        object(),
        "bad \x00 text",
        "bad \x1f",
        "nonchar \uffff",
        "nonchar \ufffe",
        "surrogate \ud800",
    ],
    ids=repr,
)
@pytest.mark.parametrize("where", ["main", "words"])
def test_awkward_values_are_stored_or_refused_alike(xlsx, value, where):
    if where == "main":
        kwargs = {"rows": [{"v": value, "w": 1}, {"w": value}], "scenario": "x"}
        assert_same(xlsx, [], **kwargs)
    else:
        words = [{"keyword": value, "frequency": value, "percentage": 2.5}, {"word": "w", "百分比": value}]
        assert_same(xlsx, rows=[], scenario="x", high_frequency_rows=words)


def test_wide_rows_with_gaps(xlsx):
    # Past column Z, with empty cells between written ones (their neighbours carry references).
    rows = [{f"c{i}": (i if i % 3 else None) for i in range(60)}, {"c59": "x", "c27": "", "c28": None}]
    assert assert_same(xlsx, [], rows=rows, scenario="x")[0] == "ok"


def test_illegal_characters_are_the_writers_error(xlsx, tmp_path):
    for engine in ("openpyxl", "native"):
        with pytest.raises(IllegalCharacterError) as error:
            xlsx.export_rows_to_xlsx(
                rows=[{"k": "ok"}, {"k": "x\x01y"}],
                output_path=tmp_path / engine / "o.xlsx",
                scenario="x",
                engine=engine,
            )
        assert str(error.value) == "x\x01y cannot be used in worksheets."
        assert os.listdir(tmp_path / engine) == []


@pytest.mark.parametrize(
    "scenario, params",
    [
        ("sheet", {}),
        ("SHEET", {}),
        ("Sheet", {}),
        ("Unique Words", {}),
        ("unique words", {}),
        ("keyword-miner", {"keyword": "a\x01b"}),  # refused while saving
        ("keyword-miner", {"keyword": "a\tb\n&<\"'"}),
        ("keyword-miner", {"keyword": "\ud800"}),
    ],
)
def test_sheet_names_as_the_writer_settles_them(xlsx, scenario, params):
    assert_same(xlsx, [], rows=[{"a": 1}], scenario=scenario, params=params, high_frequency_rows=[{"word": "w"}])


def test_the_first_failure_wins_in_the_writers_order(xlsx):
    # Refused while saving (row 2), then when stored (row 3): the stored one is raised first.
    rows = [{"a": "ok"}, {"a": "\uffff"}, {"a": "\x02"}]
    outcome = assert_same(xlsx, [], rows=rows, scenario="x")
    assert outcome[1][0] is IllegalCharacterError
    # Both refused while saving: the earlier cell's failure.
    outcome = assert_same(xlsx, [], rows=[{"a": "\ud800"}, {"a": "\uffff"}], scenario="x")
    assert outcome[1][0] is UnicodeEncodeError


def test_columns_are_read_in_the_same_order(xlsx, tmp_path, monkeypatch):
    reads: dict[str, list[str]] = {}
    for engine in ("openpyxl", "native"):
        read = reads.setdefault(engine, [])

        class Column:
            def __getattr__(self, name, read=read):
                read.append(name)
                return {"title": "T", "source": "a", "fallback": "b", "transform": None}[name]

        monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site, column=Column: [column()])
        xlsx.export_rows_to_xlsx(
            rows=[{"a": ""}, {"a": 1}], output_path=tmp_path / f"{engine}.xlsx", scenario="x", engine=engine
        )
    assert reads["native"] == reads["openpyxl"]


@pytest.mark.parametrize("engine, error", [("xlsxwriter", ValueError), ("Native", ValueError), (1, TypeError)])
def test_an_unknown_engine_is_refused_before_any_work(xlsx, tmp_path, engine, error):
    with pytest.raises(error, match="engine"):
        xlsx.export_rows_to_xlsx(rows=[], output_path=tmp_path / "new" / "o.xlsx", scenario="x", engine=engine)
    assert not (tmp_path / "new").exists()


def test_the_native_engine_needs_no_openpyxl(xlsx, tmp_path, monkeypatch):
    for name in ("openpyxl", "openpyxl.styles", "openpyxl.utils", "openpyxl.utils.exceptions"):
        monkeypatch.setitem(sys.modules, name, None)
    out = tmp_path / "o.xlsx"
    xlsx.export_rows_to_xlsx(rows=[{"a": 1}], output_path=out, scenario="x", engine="native")
    with pytest.raises(ValueError, match="cannot be used in worksheets"):
        xlsx.export_rows_to_xlsx(rows=[{"a": "\x00"}], output_path=out, scenario="x", engine="native")
    monkeypatch.undo()
    assert snapshot(out)[0][3][1][1] == "1"


def test_a_failing_native_export_keeps_the_old_workbook(xlsx, tmp_path):
    out = tmp_path / "out.xlsx"
    xlsx.export_rows_to_xlsx(rows=[{"a": 1}], output_path=out, scenario="old", engine="native")
    out.chmod(0o640)
    before = out.read_bytes()
    rows = [{"a": n} for n in range(5000)] + [{"a": 10**400}]  # fails after data reached the file
    with pytest.raises(OverflowError):
        xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="new", engine="native")
    assert out.read_bytes() == before and os.listdir(tmp_path) == ["out.xlsx"]
    xlsx.export_rows_to_xlsx(rows=rows[:-1], output_path=out, scenario="new", engine="native")
    assert out.stat().st_mode & 0o777 == 0o640 and snapshot(out)[0][0] == "new"


def test_a_failing_write_is_the_filesystem_error_and_leaves_nothing(tmp_path):
    # A file size limit makes the compression thread's writes fail (EFBIG) part way through.
    script = """
import resource, sys
from pathlib import Path
from tarvik.seller_sprite.export import xlsx
resource.setrlimit(resource.RLIMIT_FSIZE, (30000, resource.RLIM_INFINITY))
rows = [{"a": f"text {n}", "b": n * 0.5} for n in range(20000)]
try:
    xlsx.export_rows_to_xlsx(rows=rows, output_path=Path(sys.argv[1]), scenario="x", engine="native")
except OSError as error:
    print(type(error).__name__, error.errno)
"""
    env = dict(os.environ, PYTHONPATH=str(Path(xlsx_file()).resolve().parents[3]))
    completed = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "o.xlsx")], capture_output=True, text=True, env=env, check=False
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split() == ["OSError", str(errno.EFBIG)]
    assert os.listdir(tmp_path) == []


def xlsx_file() -> str:
    from tarvik.seller_sprite.export import xlsx

    return str(xlsx.__file__)


def test_the_command_line_writes_natively_by_default(tmp_path, capsys):
    outs = {}
    for engine in (None, "openpyxl"):
        out = tmp_path / f"{engine}.xlsx"
        argv = ["export", str(EXAMPLES / "keyword-miner.json"), "-o", str(out), "--scenario", "keyword-miner"]
        argv += ["--words", str(EXAMPLES / "keyword-miner-words.json")]
        assert main(argv + (["--engine", engine] if engine else [])) == 0
        outs[engine] = out
    capsys.readouterr()
    import zipfile

    assert "xl/sharedStrings.xml" in zipfile.ZipFile(outs[None]).namelist()  # written by the native engine
    assert snapshot(outs[None]) == snapshot(outs["openpyxl"])
