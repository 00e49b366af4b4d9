"""`tarvik export` reading its rows as a stream: the same workbook by every road, standard input
and output, one-line errors, and the progress bar on a terminal."""

from __future__ import annotations

import gc
import json
import os
import pty
import select
import subprocess
import sys
import zipfile
from pathlib import Path
from typing import Any

import pytest

from tarvik.seller_sprite.export import xlsx
from tarvik.seller_sprite.export.columns import ExportColumn
from tests.support.paths import EXAMPLES, SCENARIOS, SRC

ENV = dict(os.environ, PYTHONPATH=str(SRC))


def parts(path: Path) -> dict[str, bytes]:
    """The workbook's parts, but for the creation time in docProps/core.xml."""
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist() if name != "docProps/core.xml"}


def tarvik_cli(*argv: str, stdin: Any = None, input: bytes | None = None) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "tarvik", *argv], stdin=stdin, input=input, capture_output=True, env=ENV, check=False
    )


def rows_in(path: Path) -> Any:
    """The rows of a file as the command has always found them: json.load, then the list itself,
    data.items or data."""
    document = json.loads(path.read_text(encoding="utf-8"))
    if isinstance(document, dict):
        data = document.get("data")
        return data.get("items") if isinstance(data, dict) else data
    return document


def list_export(rows_file: Path, out: Path, scenario: str, words: Path) -> Path:
    rows, word_rows = rows_in(rows_file), rows_in(words)
    xlsx.export_rows_to_xlsx(
        rows=rows, output_path=out, scenario=scenario, high_frequency_rows=word_rows, engine="native"
    )
    return out


@pytest.mark.parametrize("scenario", [*SCENARIOS, "raw-fields"])
def test_the_same_workbook_by_every_road(tmp_path, scenario):
    source = EXAMPLES / f"{scenario if scenario in SCENARIOS else 'product-research'}.json"
    words = EXAMPLES / "keyword-miner-words.json"
    expected = parts(list_export(source, tmp_path / "list.xlsx", scenario, words))

    streamed = tmp_path / "stream.xlsx"
    word_rows = xlsx._read_json_rows(words)
    xlsx._export_row_stream(source=source, output_path=streamed, scenario=scenario, high_frequency_rows=word_rows)
    assert parts(streamed) == expected

    common = ["--scenario", scenario, "--words", str(words)]
    from_file = tarvik_cli("export", str(source), "-o", str(tmp_path / "file.xlsx"), *common)
    assert from_file.returncode == 0 and from_file.stderr == b""
    assert parts(tmp_path / "file.xlsx") == expected

    with source.open("rb") as redirected:  # a regular file as standard input
        from_stdin = tarvik_cli("export", "-", "-o", str(tmp_path / "stdin.xlsx"), *common, stdin=redirected)
    assert from_stdin.returncode == 0 and parts(tmp_path / "stdin.xlsx") == expected

    piped = tarvik_cli("export", "-", "-o", "-", *common, input=source.read_bytes())  # a pipe in and out
    assert piped.returncode == 0 and piped.stderr == b""
    (tmp_path / "piped.xlsx").write_bytes(piped.stdout)
    assert parts(tmp_path / "piped.xlsx") == expected


class OtherColumn:
    """A column of another kind: its fields cannot be known before the rows are read."""

    def __init__(self, title: str, source: str) -> None:
        self.title, self.source, self.fallback, self.transform = title, source, None, None


@pytest.mark.parametrize(
    "columns",
    [
        [ExportColumn("链接", "asin", transform="amazonProductUrl"), ExportColumn("竞价", "x", transform="bidRange")],
        [ExportColumn("嵌套", "badge.amazonChoice", fallback="departments.0.label"), ExportColumn("空", None)],
        [ExportColumn("键", "a.b"), ExportColumn("空键", ""), ExportColumn("备用", "none", fallback="")],
        [OtherColumn("其他", "badge")],
    ],
)
def test_a_rebound_column_table_is_read_as_the_list_road_reads_it(tmp_path, monkeypatch, columns):
    rows = [
        {"asin": "B01", "station": "JAPAN", "marketId": 6, "bidMin": 1, "bidMax": 2.5, "x": None, "": "empty key"},
        {"badge": {"amazonChoice": ""}, "departments": [{"label": "Toys"}], "a.b": 1, "a": {"b": 2}, "unused": [1]},
        {"badge": None, "asin": "B02", "marketId": 4, "bidMax": 3},
    ]
    source = tmp_path / "rows.json"
    source.write_text(json.dumps({"data": {"items": rows}}), encoding="utf-8")
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: columns)
    xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "list.xlsx", scenario="s", engine="native")
    xlsx._export_row_stream(source=source, output_path=tmp_path / "stream.xlsx", scenario="s")
    assert parts(tmp_path / "stream.xlsx") == parts(tmp_path / "list.xlsx")


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("text", ['[{"a": 1}]', "[1]", "[{"])
def test_the_callers_collector_setting_comes_back(tmp_path, enabled, text):
    source = tmp_path / "rows.json"
    source.write_text(text, encoding="utf-8")
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            xlsx._export_row_stream(source=source, output_path=tmp_path / "o.xlsx", scenario="x")
        except ValueError:
            pass
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_progress_reports_rows_done_against_the_total(tmp_path):
    source = tmp_path / "rows.json"
    source.write_text(json.dumps([{"n": n} for n in range(10000)]), encoding="utf-8")
    seen: list[tuple[int, int]] = []
    xlsx._export_row_stream(
        source=source, output_path=tmp_path / "o.xlsx", scenario="x", progress=lambda *a: seen.append(a)
    )
    assert seen == [(4096, 10000), (8192, 10000), (10000, 10000)]


@pytest.mark.parametrize(
    "text, fragments",
    [
        (b"{not json", ["is not valid JSON: Expecting property name", "(char 1)"]),
        (
            b'{"data": {"items": [{"keyword": "a"}, {"keyword": "b"',
            ["is not valid JSON: Expecting ',' delimiter", "(char 53)"],
        ),
        (b'[{"keyword": "a"},\n "b"]', [": item 1 is a str, not an object (line 2 column 2)"]),
        (b'{"data": {"rows": []}}', [": holds no list of rows"]),
        (b'[{"keyword": ' + b"[" * 5000 + b"]" * 5000 + b"}]", ["JSON nested deeper than 1000 levels"]),
        (
            b'[{"searches": 1' + b"0" * 400 + b"}]",
            ['cannot be exported: row 1, field "searches": int too large to convert to float'],
        ),
        (b'[{"searches": ' + b"9" * 5000 + b"}]", ["Exceeds the limit (4300 digits)"]),
        (b'[{"unreadField": ' + b"9" * 5000 + b"}]", ["Exceeds the limit (4300 digits)"]),
        (b'[{"keyword": "\xff"}]', ["is not valid JSON: Invalid UTF-8 byte 0xff"]),
        (b'[{"avgPrice": "abc"}]', ["cannot be exported"]),
    ],
)
@pytest.mark.parametrize("road", ["file", "stdin", "openpyxl"])
def test_bad_input_is_one_line_and_status_2(tmp_path, text, fragments, road):
    source = tmp_path / "rows.json"
    source.write_bytes(text)
    out = tmp_path / "o.xlsx"
    argv = ["export", "-" if road == "stdin" else str(source), "-o", str(out), "--scenario", "keyword-miner"]
    if road == "openpyxl":
        argv += ["--engine", "openpyxl"]
    completed = tarvik_cli(*argv, input=text if road == "stdin" else None)
    error = completed.stderr.decode()
    assert completed.returncode == 2, error
    assert error.startswith("tarvik export: error: ") and error.count("\n") == 1 and "Traceback" not in error
    shown = "(standard input)" if road == "stdin" else str(source)
    for fragment in fragments:
        assert fragment in error
    assert shown in error
    assert completed.stdout == b"" and not out.exists() and not list(tmp_path.glob(".tarvik-export-*"))


def test_a_closed_standard_output_stops_quietly(tmp_path):
    source = EXAMPLES / "keyword-miner.json"
    for output in ("-", str(tmp_path / "o.xlsx")):
        argv = [sys.executable, "-m", "tarvik", "export", str(source), "-o", output, "--scenario", "keyword-miner"]
        with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV) as child:
            assert child.stdout is not None and child.stderr is not None
            child.stdout.close()  # as `| head -c0` does
            error = child.stderr.read()
            status = child.wait(timeout=60)
        assert error == b"" and status == 141


def run_on_terminal(argv: list[str], *, stdout_tty: bool, stdin: bytes | None = None) -> tuple[int, str, bytes]:
    """Runs the command with stderr (and stdout when asked) on a pseudo-terminal: the status, what
    the terminal showed and what went to the stdout pipe."""
    primary, secondary = pty.openpty()
    child = subprocess.Popen(
        argv,
        stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
        stdout=secondary if stdout_tty else subprocess.PIPE,
        stderr=secondary,
        env=ENV,
    )
    os.close(secondary)
    if stdin is not None:
        assert child.stdin is not None
        child.stdin.write(stdin)
        child.stdin.close()
    shown = b""
    while True:
        ready, _, _ = select.select([primary], [], [], 60)
        assert ready, "the command did not finish"
        try:
            chunk = os.read(primary, 65536)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        shown += chunk
    out = child.stdout.read() if child.stdout is not None else b""
    status = child.wait(timeout=60)
    os.close(primary)
    return status, shown.decode(errors="replace"), out


# The bar waits a second before it shows; these children show it at once.
SHOW_AT_ONCE = (
    "import sys, tarvik.cli as cli, tarvik.commands.export as export; "
    "export.Progress.DELAY = 0; sys.exit(cli.main(sys.argv[1:]))"
)


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_bar_on_a_terminal(tmp_path, quiet):
    source = tmp_path / "rows.json"
    source.write_text(json.dumps([{"keyword": f"k{n}"} for n in range(9000)]), encoding="utf-8")
    argv = [sys.executable, "-c", SHOW_AT_ONCE, "export", str(source), "-o", str(tmp_path / "o.xlsx")]
    status, shown, out = run_on_terminal(argv + ["--scenario", "x"] + (["--quiet"] if quiet else []), stdout_tty=False)
    assert status == 0 and out.decode().strip() == str((tmp_path / "o.xlsx").resolve())
    if quiet:
        assert shown == ""
    else:
        assert "\r[" in shown and "100% 9,000/9,000 rows" in shown and shown.endswith("\n")


def test_progress_of_standard_input_counts_bytes(tmp_path):
    text = json.dumps([{"keyword": "k" * 100} for _ in range(30000)]).encode()
    argv = [sys.executable, "-c", SHOW_AT_ONCE, "export", "-", "-o", str(tmp_path / "o.xlsx"), "--scenario", "x"]
    status, shown, _ = run_on_terminal(argv, stdout_tty=False, stdin=text)
    assert status == 0 and "reading " in shown and " MiB" in shown and "30,000/30,000 rows" in shown


def test_a_workbook_is_never_written_to_a_terminal(tmp_path):
    argv = [sys.executable, "-m", "tarvik", "export", str(EXAMPLES / "keyword-miner.json"), "-o", "-"]
    status, shown, _ = run_on_terminal(argv + ["--scenario", "keyword-miner"], stdout_tty=True)
    assert status == 2 and "not written to a terminal" in shown and shown.count("\n") == 1
    assert "PK" not in shown


def test_rows_and_words_cannot_both_come_from_standard_input(tmp_path):
    completed = tarvik_cli(
        "export", "-", "-o", str(tmp_path / "o.xlsx"), "--scenario", "x", "--words", "-", input=b"[]"
    )
    assert completed.returncode == 2 and b"both be read from standard input" in completed.stderr


def test_rows_found_by_a_path_export_as_the_list_does(tmp_path):
    rows = rows_in(EXAMPLES / "product-research.json")
    source = tmp_path / "rows.json"
    source.write_text(json.dumps({"result": {"list": [[{"x": 1}], rows]}, "data": [{"y": 2}]}), encoding="utf-8")
    xlsx.export_rows_to_xlsx(
        rows=rows, output_path=tmp_path / "list.xlsx", scenario="product-research", engine="native"
    )
    xlsx._export_row_stream(
        source=source, output_path=tmp_path / "stream.xlsx", scenario="product-research", rows_path="result.list.1"
    )
    assert parts(tmp_path / "stream.xlsx") == parts(tmp_path / "list.xlsx")
