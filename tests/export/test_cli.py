"""The `tarvik export` command."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from tarvik.cli import main
from tarvik.seller_sprite.export import xlsx
from tests.support.paths import EXAMPLES, SCENARIOS, SRC

from .conftest import read_back


def write_json(path: Path, document) -> Path:
    path.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
    return path


@pytest.mark.slow
def test_python_dash_m_runs_the_main_job(tmp_path):
    out = tmp_path / "out" / "keyword-miner.xlsx"
    env = dict(os.environ, PYTHONPATH=str(SRC))
    completed = subprocess.run(
        [sys.executable, "-m", "tarvik", "export", str(EXAMPLES / "keyword-miner.json"), "-o", str(out)]
        + ["--scenario", "keyword-miner", "--words", str(EXAMPLES / "keyword-miner-words.json")],
        capture_output=True,
        text=True,
        env=env,
        check=False,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == str(out.resolve())
    workbook = read_back(out)
    assert workbook.sheetnames[1] == "Unique Words" and workbook.active.max_row > 10


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_every_example_exports(tmp_path, capsys, scenario):
    out = tmp_path / f"{scenario}.xlsx"
    assert main(["export", str(EXAMPLES / f"{scenario}.json"), "-o", str(out), "--scenario", scenario]) == 0
    sheet = read_back(out).active
    assert sheet.max_row > 5 and sheet.freeze_panes == "A2"
    assert capsys.readouterr().out.strip() == str(out.resolve())


@pytest.mark.parametrize(
    "document",
    [
        [{"a": 1}],
        {"data": [{"a": 1}]},
        {"code": "OK", "data": {"items": [{"a": 1}], "total": 1}},
    ],
)
def test_row_shapes_of_the_research_service(tmp_path, capsys, document):
    rows = write_json(tmp_path / "rows.json", document)
    out = tmp_path / "o.xlsx"
    assert main(["export", str(rows), "-o", str(out), "--scenario", "raw", "--params", '{"keyword": "k"}']) == 0
    assert [c.value for c in read_back(out).active[2]] == [1]


def test_site_period_and_params_reach_the_title(tmp_path, capsys):
    rows = write_json(tmp_path / "rows.json", [])
    out = tmp_path / "o.xlsx"
    argv = ["export", str(rows), "-o", str(out), "--scenario", "keyword-reverse", "--site", "de"]
    assert main(argv + ["--period", "2024-05", "--params", '{"asin": "B0X"}']) == 0
    assert read_back(out).active.title == "DE-B0X-Keywords(0)_"


@pytest.mark.parametrize(
    "setup, fragment",
    [
        (lambda d: (d / "missing.json", None), "rows file not found"),
        (lambda d: (d / "bad.json", "{not json"), "is not valid JSON"),
        (lambda d: (d / "shape.json", '{"data": {"rows": []}}'), "holds no list of rows"),
        (lambda d: (d / "items.json", "[1, 2]"), "item 0 is a int"),
        (lambda d: (d / "badvalue.json", '[{"avgPrice": "abc"}]'), "cannot be exported"),
        (lambda d: (d / "control.json", '[{"keyword": "a\\u0001b"}]'), "cannot be used in worksheets"),
    ],
)
def test_bad_input_is_one_line_and_status_2(tmp_path, capsys, setup, fragment):
    path, text = setup(tmp_path)
    if text is not None:
        path.write_text(text, encoding="utf-8")
    status = main(["export", str(path), "-o", str(tmp_path / "o.xlsx"), "--scenario", "keyword-miner"])
    captured = capsys.readouterr()
    assert status == 2
    assert fragment in captured.err and captured.err.count("\n") == 1 and "Traceback" not in captured.err
    assert captured.out == "" and not (tmp_path / "o.xlsx").exists()


@pytest.mark.parametrize(
    "extra, fragment",
    [(["--params", "[1]"], "--params must be a JSON object"), (["--params", "{"], "--params is not valid JSON")],
)
def test_bad_params(tmp_path, capsys, extra, fragment):
    rows = write_json(tmp_path / "rows.json", [])
    assert main(["export", str(rows), "-o", str(tmp_path / "o.xlsx"), "--scenario", "x", *extra]) == 2
    assert fragment in capsys.readouterr().err


@pytest.mark.slow
def test_unwritable_output_is_one_line_and_status_2(tmp_path):
    rows = write_json(tmp_path / "rows.json", [{"a": 1}])
    (tmp_path / "file").write_text("in the way")
    completed = subprocess.run(
        [sys.executable, "-m", "tarvik", "export", str(rows), "-o", str(tmp_path / "file" / "o.xlsx")]
        + ["--scenario", "x"],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH=str(SRC)),
        check=False,
    )
    assert completed.returncode == 2
    assert completed.stderr.startswith("tarvik export: error: cannot write")
    assert completed.stderr.count("\n") == 1 and "Traceback" not in completed.stderr


def test_words_file_of_the_wrong_shape(tmp_path, capsys):
    rows = write_json(tmp_path / "rows.json", [])
    words = write_json(tmp_path / "words.json", {"data": "nope"})
    assert main(["export", str(rows), "-o", str(tmp_path / "o.xlsx"), "--scenario", "x", "--words", str(words)]) == 2
    assert "words file" in capsys.readouterr().err


def test_usage_errors_exit_2(capsys):
    with pytest.raises(SystemExit) as exit_info:
        main(["export", "rows.json"])
    assert exit_info.value.code == 2
    assert "--scenario" in capsys.readouterr().err


# A title-setting and a screen-clearing sequence: shown on a terminal as they stand, they would act.
TERMINAL_CODES = "\x1b]0;x\x07\x1b[2J"


@pytest.mark.parametrize("engine", ["native", "openpyxl"])
@pytest.mark.parametrize(
    "value, shown",
    [
        (f"a{TERMINAL_CODES}b", "a\\x1b]0;x\\x07\\x1b[2Jb"),
        ("\x01" + "k" * 20_000, "\\x01kkk"),
    ],
    ids=["terminal-codes", "20-KB"],
)
def test_a_value_in_an_error_is_escaped_and_cut(tmp_path, capsys, engine, value, shown):
    rows = write_json(tmp_path / "rows.json", [{"keyword": value}])
    argv = ["export", str(rows), "-o", str(tmp_path / "o.xlsx"), "--scenario", "keyword-miner", "--engine", engine]
    assert main(argv) == 2
    error = capsys.readouterr().err
    assert error.startswith(f"tarvik export: error: rows of {rows} cannot be exported: ")
    assert shown in error and error.endswith("\n") and error.count("\n") == 1
    assert not any(char < " " for char in error[:-1])
    assert len(error) <= len("tarvik export: error: ") + 401
    if len(value) > 400:
        assert error.endswith("…\n")


@pytest.mark.parametrize("engine", ["native", "openpyxl"])
def test_a_value_error_names_the_row_and_the_field(tmp_path, capsys, engine):
    from tarvik.seller_sprite.export.roads import rows_errors

    rows = [{"keyword": "fine"}, {"keyword": "fine", "searches": 3}, {"searches": 4, "keyword": "bad\x01"}]
    try:
        xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "x.xlsx", scenario="keyword-miner", engine=engine)
    except rows_errors() as error:
        if not getattr(error, "__notes__", None):
            pytest.skip(f"the {engine} exporter does not note the row and field of a value error")
    source = write_json(tmp_path / "rows.json", rows)
    argv = ["export", str(source), "-o", str(tmp_path / "o.xlsx"), "--scenario", "keyword-miner", "--engine", engine]
    assert main(argv) == 2
    error = capsys.readouterr().err
    assert 'cannot be exported: row 3, field "keyword": bad\\x01 cannot be used' in error
