"""Native workbooks in other readers: a structural check of the package, python-calamine, and
LibreOffice's CSV conversion, each compared with the openpyxl engine's workbook of the same call."""

from __future__ import annotations

import csv
import os
import posixpath
import shutil
import subprocess
import zipfile
from pathlib import Path
from typing import Any
from xml.etree import ElementTree

import pytest

from .test_native_engine import SERVICE_COLUMNS, example_rows, service_rows

CONTENT_TYPES = "{http://schemas.openxmlformats.org/package/2006/content-types}"
RELATIONSHIPS = "{http://schemas.openxmlformats.org/package/2006/relationships}"
AWKWARD = [
    {"t": "<&>\"' ]]> x", "n": 1234567, "f": 0.1 + 0.2, "e": "#N/A", "q": "=SUM(A1:A2)"},
    {"t": " lead\r\ntrail ", "n": -(2**53) - 1, "f": float("nan"), "e": "", "q": "蓝牙耳机 😀"},
    {"t": None, "n": 10**20, "f": float("nan"), "e": True, "q": [1, "二"]},
]


@pytest.fixture(scope="module")
def workbooks(tmp_path_factory) -> dict[str, dict[str, Path]]:
    """Per case, the workbook of each engine."""
    from tarvik.seller_sprite.export import xlsx

    directory = tmp_path_factory.mktemp("readers")
    cases: dict[str, tuple[Any, dict[str, Any]]] = {
        "keyword-miner": (
            None,
            {
                "rows": example_rows("keyword-miner"),
                "scenario": "keyword-miner",
                "params": {"keyword": "耳机"},
                "high_frequency_rows": example_rows("keyword-miner-words"),
            },
        ),
        "transforms": (SERVICE_COLUMNS, {"rows": service_rows(200), "scenario": "product-research"}),
        "awkward": ([], {"rows": AWKWARD, "scenario": "other", "high_frequency_rows": [{"word": "<w>", "频": 1}]}),
    }
    made: dict[str, dict[str, Path]] = {}
    saved = xlsx.columns_for_scenario
    try:
        for name, (columns, kwargs) in cases.items():
            xlsx.columns_for_scenario = saved if columns is None else (lambda s, site, c=columns: c)
            for engine in ("openpyxl", "native"):
                out = directory / engine / f"{name}.xlsx"
                xlsx.export_rows_to_xlsx(output_path=out, engine=engine, **kwargs)
                made.setdefault(name, {})[engine] = out
    finally:
        xlsx.columns_for_scenario = saved
    return made


CASES = ["keyword-miner", "transforms", "awkward"]


def check_structure(path: Path) -> None:
    with zipfile.ZipFile(path) as archive:
        assert archive.testzip() is None
        names = [name for name in archive.namelist() if not name.endswith("/")]
        assert len(names) == len(set(names))
        parts = {name: ElementTree.fromstring(archive.read(name)) for name in names}  # every part is XML
    types = parts["[Content_Types].xml"]
    overrides = {e.get("PartName") for e in types.iter(f"{CONTENT_TYPES}Override")}
    defaults = {e.get("Extension", "").lower() for e in types.iter(f"{CONTENT_TYPES}Default")}
    for name in names:
        if name != "[Content_Types].xml":
            assert "/" + name in overrides or name.rsplit(".", 1)[-1].lower() in defaults, name
    assert overrides <= {"/" + name for name in names}
    targets = set()
    for name in names:
        if not name.endswith(".rels"):
            continue
        folder, _, file = name.rpartition("/")
        base = posixpath.dirname(folder)  # "xl/_rels/workbook.xml.rels" describes parts of "xl"
        assert file == ".rels" or f"{base}/{file[: -len('.rels')]}".lstrip("/") in names
        for relationship in parts[name].iter(f"{RELATIONSHIPS}Relationship"):
            if relationship.get("TargetMode") == "External":
                continue
            target = relationship.get("Target", "")
            resolved = (
                target.lstrip("/") if target.startswith("/") else posixpath.normpath(posixpath.join(base, target))
            )
            assert resolved in names, (name, target)
            targets.add(resolved)
    assert "xl/workbook.xml" in targets and any(t.startswith("xl/worksheets/") for t in targets)


@pytest.mark.parametrize("case", CASES)
def test_package_structure(workbooks, case):
    for path in workbooks[case].values():  # the openpyxl engine's file shows the check itself holds
        check_structure(path)


@pytest.mark.parametrize("case", CASES)
def test_python_calamine_reads_the_same_values(workbooks, case):
    calamine = pytest.importorskip("python_calamine")

    def read(path: Path) -> list[Any]:
        workbook = calamine.CalamineWorkbook.from_path(str(path))
        return [(name, workbook.get_sheet_by_name(name).to_python()) for name in workbook.sheet_names]

    native = read(workbooks[case]["native"])
    assert native == read(workbooks[case]["openpyxl"])
    assert len(native[0][1]) > 1


def libreoffice() -> str | None:
    found = shutil.which("soffice") or shutil.which("libreoffice")
    if found is None and os.environ.get("CI"):
        pytest.fail("LibreOffice (soffice) is required under CI")
    return found


def test_libreoffice_converts_both_to_the_same_csv(workbooks, tmp_path):
    soffice = libreoffice()
    if soffice is None:
        pytest.skip("LibreOffice is not installed")
    # Every sheet to its own CSV, cells as shown (number formats applied), UTF-8.
    csv_filter = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1"
    inputs = [path for case in CASES for path in workbooks[case].values()]
    out = tmp_path / "csv"
    # LibreOffice runs without the sanitizer runtime a sanitized test run preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC") and "SAN_" not in k}
    for engine in ("openpyxl", "native"):
        subprocess.run(
            [soffice, f"-env:UserInstallation=file://{tmp_path / 'profile'}", "--headless", "--convert-to"]
            + [csv_filter, "--outdir", str(out / engine)]
            + [str(path) for path in inputs if path.parent.name == engine],
            check=True,
            capture_output=True,
            timeout=240,
            env=env,
        )
    expected = sorted(p.name for p in (out / "openpyxl").iterdir())
    assert sorted(p.name for p in (out / "native").iterdir()) == expected
    assert len(expected) == 5  # three main sheets, two word sheets
    for name in expected:
        with open(out / "native" / name, encoding="utf-8", newline="") as native_file:
            native = list(csv.reader(native_file))
        with open(out / "openpyxl" / name, encoding="utf-8", newline="") as openpyxl_file:
            assert native == list(csv.reader(openpyxl_file)), name
        assert native


def test_gnumeric_converts_both_to_the_same_csv(workbooks, tmp_path):
    ssconvert = shutil.which("ssconvert")
    if ssconvert is None:
        if os.environ.get("CI"):
            pytest.fail("Gnumeric (ssconvert) is required under CI")
        pytest.skip("Gnumeric is not installed")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC") and "SAN_" not in k}
    for case in CASES:
        sheets: dict[str, list[list[list[str]]]] = {}
        for engine, path in workbooks[case].items():
            out = tmp_path / case / engine
            out.mkdir(parents=True)
            # One CSV per sheet; ssconvert exits 0 even when it drops cells, so the texts are compared.
            subprocess.run(
                [ssconvert, "-S", str(path), str(out / "sheet.%n.csv")],
                check=True,
                capture_output=True,
                timeout=120,
                env=env,
            )
            sheets[engine] = []
            for sheet in sorted(out.iterdir()):
                with open(sheet, encoding="utf-8", newline="") as sheet_file:
                    sheets[engine].append(list(csv.reader(sheet_file)))
        assert sheets["native"] == sheets["openpyxl"], case
        assert len(sheets["native"][0]) > 1


def test_texts_that_look_escaped_read_back_as_written_in_libreoffice_and_gnumeric(tmp_path):
    """Both engines' workbooks, converted to CSV."""
    from tarvik.seller_sprite.export import xlsx

    from .test_format_edges import HEX_RUN_TEXTS

    soffice, ssconvert = libreoffice(), shutil.which("ssconvert")
    if soffice is None or ssconvert is None:
        pytest.skip("LibreOffice or Gnumeric is not installed")
    rows = [{"t": text} for text in HEX_RUN_TEXTS]
    outs = [tmp_path / f"{engine}.xlsx" for engine in ("openpyxl", "native")]
    for out in outs:
        xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="x", engine=out.stem)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC") and "SAN_" not in k}
    csv_filter = "csv:Text - txt - csv (StarCalc):44,34,76,1"
    subprocess.run(
        [soffice, f"-env:UserInstallation=file://{tmp_path / 'profile'}", "--headless", "--convert-to", csv_filter]
        + ["--outdir", str(tmp_path / "libreoffice"), *map(str, outs)],
        check=True,
        capture_output=True,
        timeout=240,
        env=env,
    )
    for out in outs:
        subprocess.run(
            [ssconvert, str(out), str(tmp_path / f"{out.stem}.csv")], check=True, capture_output=True, env=env
        )
        for converted in (tmp_path / "libreoffice" / f"{out.stem}.csv", tmp_path / f"{out.stem}.csv"):
            with open(converted, encoding="utf-8", newline="") as converted_file:
                assert [row[0] for row in csv.reader(converted_file)] == ["t", *HEX_RUN_TEXTS], converted
