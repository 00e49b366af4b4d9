"""Both engines at the edges of the workbook format: what a worksheet can hold, texts that readers
would decode, times beyond the usual ranges, and output paths that are not regular files."""

from __future__ import annotations

import datetime
import decimal
import errno
import hashlib
import os
import stat
import subprocess
import sys
import zipfile
from pathlib import Path
from typing import Any
from xml.etree import ElementTree

import openpyxl  # type: ignore[import-untyped]
import pytest

from tarvik.seller_sprite.export.columns import ExportColumn

from .conftest import snapshot
from .test_native_engine import assert_same

ENGINES = ["openpyxl", "native"]
MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"


@pytest.fixture
def columns(xlsx, monkeypatch):
    """Sets the columns every scenario gets."""

    def use(value: Any) -> None:
        monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: value)

    return use


@pytest.fixture
def existing(tmp_path) -> Path:
    out = tmp_path / "out.xlsx"
    out.write_bytes(b"the previous workbook")
    return out


ROW = {"a": 1}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize(
    "kwargs, column_count, message",
    [
        ({"rows": [ROW] * 1048576}, 1, "Row number supplied was 1048577"),
        ({"rows": [], "high_frequency_rows": [ROW] * 1048576}, 1, "Row number supplied was 1048577"),
        ({"rows": [ROW]}, 16385, "Column number supplied was 16385"),
        ({"rows": []}, 18279, "Column number supplied was 16385"),
    ],
    ids=["rows", "word rows", "columns", "columns past ZZZ"],
)
def test_what_a_sheet_cannot_hold_is_refused_before_writing(
    xlsx, columns, existing, engine, kwargs, column_count, message
):
    columns([ExportColumn("a", "a")] * column_count)
    with pytest.raises(ValueError, match=message):
        xlsx.export_rows_to_xlsx(output_path=existing, scenario="x", engine=engine, **kwargs)
    assert existing.read_bytes() == b"the previous workbook"
    assert os.listdir(existing.parent) == ["out.xlsx"]


@pytest.mark.parametrize("engine", ENGINES)
def test_the_last_column_is_written(xlsx, columns, tmp_path, engine):
    columns([ExportColumn(f"c{i}", "a") for i in range(16384)])
    out = tmp_path / "out.xlsx"
    xlsx.export_rows_to_xlsx(rows=[ROW], output_path=out, scenario="x", engine=engine)
    sheet = openpyxl.load_workbook(out).active
    assert sheet["XFD1"].value == "c16383" and sheet["XFD2"].value == 1


def sheet_rows(path: Path, name: str = "xl/worksheets/sheet1.xml") -> list[list[tuple[str | None, str | None]]]:
    """Per <row>, its cells' references and values, as the XML has them."""
    with zipfile.ZipFile(path) as archive:
        data = ElementTree.fromstring(archive.read(name)).find(f"{MAIN}sheetData")
    assert data is not None and all(row.tag == f"{MAIN}row" for row in data)
    return [[(cell.get("r"), cell.findtext(f"{MAIN}v")) for cell in row] for row in data]


def test_columns_that_change_between_walks_are_read_once(xlsx, columns, tmp_path):
    class Changing:
        """Columns whose every walk after the first adds one."""

        walks = 0

        def __bool__(self) -> bool:
            return True

        def __iter__(self):
            self.walks += 1
            return iter([ExportColumn(f"t{i}", "a") for i in range(self.walks)])

    columns(Changing())
    out = tmp_path / "out.xlsx"
    xlsx.export_rows_to_xlsx(rows=[ROW, ROW], output_path=out, scenario="x", engine="native")
    assert [[ref for ref, _ in row] for row in sheet_rows(out)] == [["A1"], ["A2"], ["A3"]]


def test_every_cell_carries_its_reference(xlsx, columns, tmp_path):
    columns([ExportColumn(t, t) for t in "abcd"])
    out = tmp_path / "out.xlsx"
    rows = [{"a": 1, "b": 2, "c": None, "d": "x"}, {"b": 2.5, "c": 3}]
    words = [{"word": "w", "frequency": 1, "percentage": 2.5}, {"frequency": 2}]
    xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="x", engine="native", high_frequency_rows=words)
    assert [[ref for ref, _ in row] for row in sheet_rows(out)] == [
        ["A1", "B1", "C1", "D1"],
        ["A2", "B2", "D2"],
        ["B3", "C3"],
    ]
    assert [[ref for ref, _ in row] for row in sheet_rows(out, "xl/worksheets/sheet2.xml")] == [
        ["A1", "B1", "C1"],
        ["A2", "B2", "C2"],
        ["B3"],
    ]


# Readers decode "_xHHHH_" as the character HHHH (and the openpyxl reader drops "x005F_" from
# shared strings); every one of these texts must read back as it was.
HEX_RUN_TEXTS = ["_x0041_", "a_x00e9__x0042_b", "__x0041__", "_X0041_", "_x0041", "_x004G_", "a_x005F_b", "x005F_"]


@pytest.mark.parametrize("engine", ENGINES)
def test_texts_that_look_escaped_read_back_as_written(xlsx, columns, tmp_path, engine):
    calamine = pytest.importorskip("python_calamine")
    columns([ExportColumn(f"c{i}", f"c{i}") for i in range(len(HEX_RUN_TEXTS))])
    row = {f"c{i}": text for i, text in enumerate(HEX_RUN_TEXTS)}
    words = [{"word": text} for text in HEX_RUN_TEXTS]
    out = tmp_path / "out.xlsx"
    xlsx.export_rows_to_xlsx(rows=[row], output_path=out, scenario="x", engine=engine, high_frequency_rows=words)
    workbook = openpyxl.load_workbook(out)
    assert [cell.value for cell in workbook.worksheets[0][2]] == HEX_RUN_TEXTS
    assert [row[0].value for row in workbook.worksheets[1].iter_rows(min_row=2)] == HEX_RUN_TEXTS
    read = calamine.CalamineWorkbook.from_path(str(out))
    assert read.get_sheet_by_index(0).to_python()[1] == HEX_RUN_TEXTS
    assert [row[0] for row in read.get_sheet_by_index(1).to_python()[1:]] == HEX_RUN_TEXTS


BIG = 10**20


class FarTime(datetime.time):
    """A time whose hour is far past a day's."""

    @property
    def hour(self) -> int:
        return BIG


class EndlessTime(datetime.time):
    @property
    def hour(self) -> int:
        return 10**400


class FarDateTime(datetime.datetime):
    @property
    def minute(self) -> int:
        return -BIG


class OwnSeconds(datetime.timedelta):
    def total_seconds(self) -> float:
        return 1.5e300


@pytest.mark.filterwarnings("ignore:Cell A2 is marked as a date")
@pytest.mark.parametrize(
    "value",
    [
        FarTime(1),
        EndlessTime(1),
        FarDateTime(2024, 1, 1),
        datetime.timedelta.max,
        datetime.timedelta.min,
        datetime.timedelta(days=106751992, microseconds=1),
        OwnSeconds(1),
    ],
    ids=repr,
)
def test_times_far_out_agree_with_the_openpyxl_engine(xlsx, value):
    assert_same(xlsx, [], rows=[{"v": value}], scenario="x")


@pytest.fixture
def odd_targets(tmp_path) -> dict[str, Path]:
    """Output paths that exist and are not regular files, in a folder of their own."""
    folder = tmp_path / "targets"
    folder.mkdir()
    targets = {"fifo": folder / "fifo.xlsx", "loop": folder / "loop.xlsx", "dir": folder / "dir.xlsx"}
    os.mkfifo(targets["fifo"])
    targets["loop"].symlink_to(targets["loop"].name)
    targets["dir"].mkdir()
    targets["link to fifo"] = folder / "link.xlsx"
    targets["link to fifo"].symlink_to(targets["fifo"].name)
    if os.geteuid() == 0:  # a device node of its own: /dev/null itself is never put at risk
        targets["device"] = folder / "null.xlsx"
        os.mknod(targets["device"], stat.S_IFCHR | 0o600, os.makedev(1, 3))
    return targets


def node_state(folder: Path) -> list[tuple[str, int, int]]:
    return sorted((p.name, p.lstat().st_mode, p.lstat().st_ino) for p in folder.iterdir())


@pytest.mark.parametrize("engine", ENGINES)
def test_an_output_path_that_is_no_regular_file_is_refused_and_kept(xlsx, odd_targets, engine):
    folder = next(iter(odd_targets.values())).parent
    before = node_state(folder)
    for name, target in odd_targets.items():
        with pytest.raises(OSError) as raised:
            xlsx.export_rows_to_xlsx(rows=[ROW], output_path=target, scenario="x", engine=engine)
        assert raised.value.filename == str(target), name
        if name == "loop":
            assert raised.value.errno == errno.ELOOP
        assert node_state(folder) == before, name


def test_both_engines_write_the_same_theme(xlsx, tmp_path):
    parts = {}
    for engine in ENGINES:
        out = tmp_path / f"{engine}.xlsx"
        xlsx.export_rows_to_xlsx(rows=[ROW], output_path=out, scenario="x", engine=engine)
        with zipfile.ZipFile(out) as archive:
            parts[engine] = archive.read("xl/theme/theme1.xml")
    assert parts["native"] == parts["openpyxl"]


class HalfInt(int):
    def __float__(self) -> float:
        return 2.5


class FailingInt(int):
    def __float__(self) -> float:
        raise ArithmeticError("no float")


class SevenFloat(float):
    """Holds one double, converts to another."""

    def __float__(self) -> float:
        return 7.0


NUMBERS: list[Any] = [
    decimal.Decimal("1.5"),
    decimal.Decimal("-3"),
    decimal.Decimal("1e400"),
    decimal.Decimal("Infinity"),
    decimal.Decimal("sNaN"),
    HalfInt(3),
    FailingInt(3),
    SevenFloat(2.5),
    type("BigInt", (int,), {})(10**400),
]
try:
    import numpy

    NUMBERS += [
        numpy.int64(342563),
        numpy.int8(-5),
        numpy.uint64(2**64 - 1),
        numpy.float32(1.1),
        numpy.float16(0.5),
        numpy.float64("nan"),
        numpy.longdouble(3),
        numpy.bool_(True),
        numpy.bool_(False),
    ]
except ImportError:  # the kinds without numpy are still checked
    pass


@pytest.mark.parametrize("value", NUMBERS, ids=repr)
def test_numeric_kinds_agree_with_the_openpyxl_engine(xlsx, value):
    outcome = assert_same(xlsx, [], rows=[{"v": value}], scenario="x")
    words = [{"word": "w", "frequency": value, "percentage": value}]
    assert_same(xlsx, [], rows=[], scenario="x", high_frequency_rows=words)
    if type(value).__module__ == "numpy" and outcome[0] == "ok":
        assert outcome[1][0][3][1][2] == "n"  # a number, whatever the kind


def test_the_native_engine_does_not_load_numpy(tmp_path):
    script = (
        "import sys, decimal; from pathlib import Path; from tarvik.seller_sprite.export import xlsx; "
        "xlsx.export_rows_to_xlsx(rows=[{'a': decimal.Decimal(1), 'b': 2.5, 'c': 'x'}],"
        " output_path=Path(sys.argv[1]), scenario='x', engine='native'); print('numpy' in sys.modules)"
    )
    completed = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "o.xlsx")],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH=str(Path(xlsx_module_file()).parents[3])),
        check=False,
    )
    assert completed.stdout.strip() == "False", completed.stderr


def xlsx_module_file() -> str:
    from tarvik.seller_sprite.export import xlsx

    return str(xlsx.__file__)


def utf16_units(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


@pytest.mark.parametrize(
    "scenario, expected",
    [
        ("'quoted'", "quoted"),
        ("''", "seller-sprite"),
        ("History", "History1"),
        ("hiSTORY", "hiSTORY1"),
        ("a\x01b\x7f\x85c\td", "abcd"),
        ("\ud800", "seller-sprite"),
        ("x" * 30 + "😀", "x" * 30),
        ("😀" * 20, "😀" * 15),
        ("'" + "y" * 29 + "'z", "y" * 29),  # cut before "z" leaves an apostrophe at the end
        ("蓝牙耳机 lamp", "蓝牙耳机 lamp"),
    ],
)
def test_sheet_names_are_legal_in_both_engines(xlsx, scenario, expected):
    outcome = assert_same(xlsx, [], rows=[ROW], scenario=scenario, high_frequency_rows=[{"word": "w"}])
    assert outcome[0] == "ok"
    names = [sheet[0] for sheet in outcome[1]]
    assert names == [expected, "Unique Words"]
    assert utf16_units(expected) <= 31


@pytest.mark.parametrize(
    "text, kept",
    [
        ("😀" * 20000, "😀" * 16383),  # 32,766 units: the next emoji would be cut in half
        ("a" + "😀" * 20000, "a" + "😀" * 16383),
        ("x" * 40000, "x" * 32767),
        ("蓝" * 32768, "蓝" * 32767),
    ],
    ids=["emoji", "emoji after one unit", "ascii", "bmp"],
)
def test_long_texts_are_cut_at_the_cell_limit_in_utf16_units(xlsx, text, kept):
    words = [{"word": text, "frequency": 1}]
    outcome = assert_same(xlsx, [], rows=[{text[:3]: text}], scenario="x", high_frequency_rows=words)
    main, word_sheet = outcome[1]
    header, value = main[3]
    assert header[1] == repr(text[:3]) and value[1] == repr(kept)
    assert word_sheet[3][3][1] == repr(kept)


def zip64_rows(count: int) -> list[dict[str, Any]]:
    return [{"k": f"关键词 {i}", "n": i * 37 % 1000003, "f": i / 7, "s": "x" * (i % 50)} for i in range(count)]


@pytest.mark.parametrize(
    "threshold, rows",
    [(0, 3), (4000, 300), (200_000, 20_000)],
    ids=["every record", "some records", "a sheet written before its header is patched"],
)
def test_zip64_records_past_the_threshold(xlsx, tmp_path, monkeypatch, threshold, rows):
    calamine = pytest.importorskip("python_calamine")
    kwargs = {"rows": zip64_rows(rows), "scenario": "x", "engine": "native", "high_frequency_rows": [{"word": "w"}]}
    plain = tmp_path / "plain.xlsx"
    xlsx.export_rows_to_xlsx(output_path=plain, **kwargs)
    monkeypatch.setattr(xlsx, "_zip64_threshold", threshold, raising=False)
    out = tmp_path / "zip64.xlsx"
    xlsx.export_rows_to_xlsx(output_path=out, **kwargs)

    data = out.read_bytes()
    assert (b"PK\x06\x06" in data) == (threshold < len(data))  # the ZIP64 end records
    with zipfile.ZipFile(out) as archive:
        assert archive.testzip() is None
        infos = archive.infolist()
        for info in infos:
            large = max(info.file_size, info.compress_size, info.header_offset) > threshold
            assert (b"\x01\x00" == info.extra[:2]) == large, info.filename
            # The local header: ZIP64 (version 4.5, both sizes in its extra field) exactly when needed.
            at = info.header_offset
            version, name_length = int.from_bytes(data[at + 4 : at + 6], "little"), data[at + 26]
            extra_id = data[at + 30 + name_length : at + 32 + name_length]
            sized = max(info.file_size, info.compress_size) > threshold
            assert (version == 45) == sized and (extra_id == b"\x01\x00") == sized, info.filename
        assert any(info.compress_size > threshold for info in infos)
    if rows <= 300:
        assert snapshot(out) == snapshot(plain)

    def values(path: Path) -> list[Any]:
        read = calamine.CalamineWorkbook.from_path(str(path))
        return [read.get_sheet_by_index(index).to_python() for index in (0, 1)]

    assert values(out) == values(plain) and len(values(out)[0]) == rows + 1


def test_many_distinct_texts_read_back_in_bounded_memory(xlsx, tmp_path):
    # Past a few MiB of distinct texts the engine forgets the older ones (a text seen again gets a
    # new shared item) and keeps the compressed shared strings in a file until the end.
    calamine = pytest.importorskip("python_calamine")
    rows = [
        {"digest": hashlib.sha256(str(i).encode()).hexdigest() * 2, "again": f"repeated {i % 97}", "n": i}
        for i in range(50000)
    ]
    out = tmp_path / "out.xlsx"
    xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="x", engine="native")
    with zipfile.ZipFile(out) as archive:
        strings = archive.getinfo("xl/sharedStrings.xml")
        assert strings.file_size > 6 << 20 and strings.compress_size > 1 << 20
    read = calamine.CalamineWorkbook.from_path(str(out)).get_sheet_by_index(0).to_python()
    assert read[1:] == [[row["digest"], row["again"], float(row["n"])] for row in rows]
    assert os.listdir(tmp_path) == ["out.xlsx"]
