"""Inputs changed while an export reads them: by a value's own method (a callback) or by another
thread. Each case runs in a child process, so a crash is a failed test rather than a lost run;
both engines must finish with a workbook or a clean Python error, and the native engine's
workbook must be whole (every cell inside its row)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tests.support.paths import SRC

# Runs the case's source once per engine, in a fresh namespace each time, and prints per engine
# ["ok", data rows of the main sheet, data rows of the word sheet or None] or ["error", type].
CHILD = """
import json, sys, threading, zipfile
from pathlib import Path
from xml.etree import ElementTree
from tarvik.seller_sprite.export import xlsx
from tarvik.seller_sprite.export.columns import ExportColumn

MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
CASE = sys.argv[2]
saved_columns = xlsx.columns_for_scenario

def data_rows(archive, name):
    if name not in archive.namelist():
        return None
    sheet = ElementTree.fromstring(archive.read(name))
    data = sheet.find(MAIN + "sheetData")
    assert all(child.tag == MAIN + "row" for child in data), "a cell outside any row"
    numbers = [int(row.get("r")) for row in data]
    assert numbers == list(range(1, len(numbers) + 1)), numbers
    return len(numbers) - 1

results = {}
for engine in ("openpyxl", "native"):
    space = {"xlsx": xlsx, "ExportColumn": ExportColumn, "threading": threading}
    exec(CASE, space)
    if "columns" in space:
        xlsx.columns_for_scenario = lambda scenario, site, c=space["columns"]: c
    out = Path(sys.argv[1]) / engine / "out.xlsx"
    if "start" in space:
        space["start"]()
    try:
        xlsx.export_rows_to_xlsx(
            rows=space["rows"], output_path=out, scenario="keyword-miner", engine=engine,
            params=space.get("params"), high_frequency_rows=space.get("words"),
        )
    except Exception as error:
        results[engine] = ["error", type(error).__name__]
    else:
        with zipfile.ZipFile(out) as archive:
            assert archive.testzip() is None
            results[engine] = ["ok", data_rows(archive, "xl/worksheets/sheet1.xml"),
                               data_rows(archive, "xl/worksheets/sheet2.xml")]
    finally:
        if "stop" in space:
            space["stop"]()
        xlsx.columns_for_scenario = saved_columns
print(json.dumps(results))
"""

CLEARS_ROWS = """
class S(str):
    def __str__(self):
        {mutation}
        return "x"
rows = [{{"a": S("v")}}] + [{{"a": i, "b": str(i)}} for i in range(300)]
columns = [ExportColumn("a", "a"), ExportColumn("b", "b")]
"""

CLEARS_WORDS = """
class W(str):
    def __bool__(self):
        {mutation}
        return True
words = [{{"keyword": W("w"), "frequency": 1}}] + [{{"word": f"w{{i}}", "frequency": i}} for i in range(300)]
rows = []
"""

CALLBACK_CASES = {
    "rows cleared": CLEARS_ROWS.format(mutation="rows.clear()"),
    "rows cut short": CLEARS_ROWS.format(mutation="del rows[1:]"),
    "rows grown": CLEARS_ROWS.format(mutation="rows.extend({'a': 'more'} for _ in range(50))"),
    "rows replaced by non-rows": CLEARS_ROWS.format(mutation="rows[1:] = [None] * 10"),
    "row dict cleared": CLEARS_ROWS.format(mutation="rows[0].clear(); rows[1].clear()"),
    "words cleared": CLEARS_WORDS.format(mutation="words.clear()"),
    "words cut short": CLEARS_WORDS.format(mutation="del words[1:]"),
    "word row cleared": CLEARS_WORDS.format(mutation="words[0].clear(); words[1].clear()"),
    "words cleared by a main row": CLEARS_ROWS.format(mutation="words.clear()")
    + "words = [{'word': f'w{i}', 'frequency': i} for i in range(300)]\n",
    "columns cleared by a value": CLEARS_ROWS.format(mutation="columns.clear()"),
    "columns cleared by a title": """
class Column:
    source, fallback, transform = "a", None, None
    @property
    def title(self):
        columns.clear()
        return "t"
columns = [Column(), ExportColumn("b", "b"), ExportColumn("c", "c")]
rows = [{"a": i, "b": i, "c": i} for i in range(50)]
""",
    "params cleared": """
class S(str):
    def __str__(self):
        params.clear()
        return "k"
params = {"keyword": S("v"), "q": "other"}
rows = [{"a": 1}]
""",
}


def run_child(tmp_path: Path, case: str) -> dict[str, list[object]]:
    env = dict(os.environ, PYTHONPATH=str(SRC))
    completed = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path), textwrap.dedent(case)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
        check=False,
    )
    assert completed.returncode == 0, completed.stderr[-3000:]
    results: dict[str, list[object]] = json.loads(completed.stdout)
    return results


# The native engine takes the columns, and whether there is a word sheet, once at the start; the
# openpyxl engine walks the columns again for every row and looks at the words last.
READ_ONCE = {"words cleared by a main row", "columns cleared by a value", "columns cleared by a title"}


@pytest.mark.parametrize("name", CALLBACK_CASES)
def test_a_callback_changing_the_inputs_crashes_nothing(tmp_path, name):
    results = run_child(tmp_path, CALLBACK_CASES[name])
    if name in READ_ONCE:
        assert results["native"][0] == "ok", results
    else:  # both engines read the rows as the list holds them at each step
        assert results["native"] == results["openpyxl"], results


def test_rows_are_read_as_the_list_holds_them(tmp_path):
    # Like the openpyxl engine, the native engine reads each row as the list holds it then: a
    # list cleared after its first row ends the sheet there, whole.
    results = run_child(tmp_path, CALLBACK_CASES["rows cleared"])
    assert results["native"] == ["ok", 1, None] == results["openpyxl"]
    results = run_child(tmp_path, CALLBACK_CASES["words cut short"])
    assert results["native"] == ["ok", 0, 1] == results["openpyxl"]


THREAD_CASE = """
rows = [{{"a": f"text {{i}}", "b": i * 0.5, "c": [i]}} for i in range({count})]
words = [{{"word": f"w{{i}}", "frequency": i, "percentage": 0.5}} for i in range({count})]
reading = threading.Event()
done = threading.Event()

class Column:
    source, fallback, transform = "a", None, None

    @property
    def title(self):
        reading.set()  # the header is being written: the rows come next
        return "a"

columns = [Column(), ExportColumn("b", "b"), ExportColumn("c", "c", None, "listJoin")]

def mutate():
    reading.wait()
    while not done.is_set():
        for target in (rows, words):
            for item in target[:20]:
                item.clear()
            target.clear()
        columns.reverse()

thread = threading.Thread(target=mutate)

def start():
    thread.start()

def stop():
    done.set()
    thread.join()
"""


def test_another_thread_changing_the_inputs_crashes_nothing(tmp_path):
    # The native engine lets other threads run while it waits for its compression thread.
    results = run_child(tmp_path, THREAD_CASE.format(count=60000))
    assert results["native"][0] == "ok", results
