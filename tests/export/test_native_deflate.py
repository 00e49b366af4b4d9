"""The native engine's compression: parts of many pieces, compressed on several threads, still make
one ordinary deflate stream per entry; the threads are bounded by the CPUs the process may use and
none outlives the call, however it ends."""

from __future__ import annotations

import csv
import gc
import os
import random
import shutil
import struct
import subprocess
import zipfile
import zlib
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import greenlet  # type: ignore[import-untyped]
import pytest

from tests.support.greenlets import pause
from tests.support.stack_shadow import stack_shadow_cleared_on_every_switch

from .test_native_readers import libreoffice

MAX_THREADS = 4


def raw_entry(data: bytes, info: zipfile.ZipInfo) -> bytes:
    """The compressed bytes of `info`, from its local header on."""
    at = info.header_offset
    name_length, extra_length = struct.unpack("<HH", data[at + 26 : at + 30])
    start = at + 30 + name_length + extra_length
    return data[start : start + info.compress_size]


def varied_rows(seed: int, count: int) -> list[dict[str, Any]]:
    """Rows whose texts repeat and vary at random, so pieces end anywhere in a byte and their
    compressed blocks differ in kind and size."""
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefgh蓝牙") for _ in range(rng.randint(1, 12))) for _ in range(300)]
    rows = []
    for i in range(count):
        row: dict[str, Any] = {"t": " ".join(rng.choices(words, k=rng.randint(0, 40)))}
        row |= {f"n{k}": rng.choice([i * k, round(rng.random() * 10**k, 2), -k]) for k in range(12)}
        row["u"] = os.urandom(rng.randint(0, 30)).hex() if i % 3 else ""
        rows.append(row)
    return rows


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_parts_of_many_pieces_are_one_deflate_stream_each(xlsx, tmp_path, seed):
    calamine = pytest.importorskip("python_calamine")
    rows = varied_rows(seed, 6000)
    out = tmp_path / "out.xlsx"
    xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="x", engine="native")
    data = out.read_bytes()
    with zipfile.ZipFile(out) as archive:
        assert archive.testzip() is None  # every entry's CRC-32 and size
        infos = {info.filename: info for info in archive.infolist()}
        # Both the sheet and the shared strings span several pieces.
        assert infos["xl/worksheets/sheet1.xml"].file_size > 2 << 20
        assert infos["xl/sharedStrings.xml"].file_size > 1 << 20
        for name, info in infos.items():
            inflater = zlib.decompressobj(-zlib.MAX_WBITS)
            assert inflater.decompress(raw_entry(data, info)) == archive.read(name), name
            assert inflater.eof and inflater.unused_data == b"", name  # one stream, ending with the entry
    read = calamine.CalamineWorkbook.from_path(str(out)).get_sheet_by_index(0).to_python()
    assert len(read) == len(rows) + 1
    titles = read[0]
    for row, values in zip(rows, read[1:], strict=True):
        assert values == [row[title] if isinstance(row[title], str) else float(row[title]) for title in titles]


def test_libreoffice_and_gnumeric_read_parts_of_many_pieces_as_the_openpyxl_engines(xlsx, tmp_path):
    soffice, ssconvert = libreoffice(), shutil.which("ssconvert")
    if ssconvert is None and os.environ.get("CI"):
        pytest.fail("Gnumeric (ssconvert) is required under CI")
    if soffice is None or ssconvert is None:
        pytest.skip("LibreOffice or Gnumeric is not installed")
    rows = varied_rows(5, 3000)
    for engine in ("openpyxl", "native"):
        xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / f"{engine}.xlsx", scenario="x", engine=engine)
    with zipfile.ZipFile(tmp_path / "native.xlsx") as archive:
        assert min(archive.getinfo(name).file_size for name in ("xl/worksheets/sheet1.xml", "xl/sharedStrings.xml")) > (
            1 << 19
        )
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC") and "SAN_" not in k}
    books = [str(tmp_path / f"{engine}.xlsx") for engine in ("openpyxl", "native")]
    subprocess.run(
        [soffice, f"-env:UserInstallation=file://{tmp_path / 'profile'}", "--headless", "--convert-to"]
        + ["csv:Text - txt - csv (StarCalc):44,34,76,1", "--outdir", str(tmp_path / "libreoffice"), *books],
        check=True,
        capture_output=True,
        timeout=240,
        env=env,
    )
    converted: dict[str, list[list[str]]] = {}
    for book in books:
        engine = Path(book).stem
        subprocess.run([ssconvert, book, str(tmp_path / f"{engine}.csv")], check=True, capture_output=True, env=env)
        for reader, path in (
            ("libreoffice", tmp_path / "libreoffice" / f"{engine}.csv"),
            ("gnumeric", tmp_path / f"{engine}.csv"),
        ):
            with open(path, encoding="utf-8", newline="") as file:
                converted[f"{reader} {engine}"] = list(csv.reader(file))
    for reader in ("libreoffice", "gnumeric"):
        assert len(converted[f"{reader} native"]) == len(rows) + 1
        assert converted[f"{reader} native"] == converted[f"{reader} openpyxl"], reader


def thread_ids() -> set[str]:
    return set(os.listdir("/proc/self/task"))


def gone(threads: set[str]) -> bool:
    """Whether `threads` have ended; a joined thread's entry may take the kernel a moment to go."""
    for _ in range(200):
        if not threads & thread_ids():
            return True
        os.sched_yield()
    return not threads & thread_ids()


@contextmanager
def allowed_cpus(cpus: set[int]) -> Iterator[None]:
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


class Midway:
    """A currency label that, at the row `at`, notes the threads then running and calls `act`."""

    def __init__(self, at: int, act: Callable[[], None]) -> None:
        self.at, self.act, self.calls = at, act, 0
        self.before: set[str] = set()
        self.during: set[str] = set()

    def __call__(self, site: Any) -> str:
        self.calls += 1
        if self.calls == self.at:
            self.during = thread_ids() - self.before
            self.act()
        return "$"


@pytest.fixture
def midway_export(xlsx, monkeypatch, tmp_path):
    """Runs a native export of 4,000 rows (several pieces) that calls `midway` at the 3,000th."""
    column = xlsx.ExportColumn("价格", "price", transform="currency")
    text = xlsx.ExportColumn("t", "t")
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: [column, text])
    rows = [{"price": i / 3, "t": f"row {i} " + "x" * (i % 400)} for i in range(4000)]

    def run(midway: Midway) -> Any:
        monkeypatch.setattr(xlsx, "currency_label", midway)
        midway.before = thread_ids()
        return xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "out.xlsx", scenario="s", engine="native")

    return run


@pytest.mark.parametrize("one_cpu", [True, False], ids=["one CPU", "every CPU"])
def test_compressing_threads_follow_the_cpus_allowed(midway_export, tmp_path, one_cpu):
    allowed = os.sched_getaffinity(0)
    cpus = {min(allowed)} if one_cpu else allowed
    midway = Midway(3000, lambda: None)
    with allowed_cpus(cpus):
        midway_export(midway)
    assert len(midway.during) == min(len(cpus), MAX_THREADS)
    assert gone(midway.during)
    with zipfile.ZipFile(tmp_path / "out.xlsx") as archive:
        assert archive.testzip() is None


class Stop(Exception):
    pass


def raise_(error: BaseException) -> Callable[[], None]:
    def act() -> None:
        raise error

    return act


@pytest.mark.parametrize("error", [Stop("midway"), KeyboardInterrupt()], ids=["exception", "KeyboardInterrupt"])
def test_no_thread_outlives_a_failed_export(midway_export, tmp_path, error):
    midway = Midway(3000, raise_(error))
    with pytest.raises(type(error)):
        midway_export(midway)
    assert midway.during and gone(midway.during)
    assert os.listdir(tmp_path) == []  # no workbook, no temporary or spill file


def test_no_thread_outlives_an_export_paused_in_a_greenlet_and_dropped(midway_export, tmp_path):
    midway = Midway(3000, pause)
    outcome: list[BaseException] = []

    def run() -> None:
        try:
            midway_export(midway)
        except BaseException as error:  # the GreenletExit that ends a dropped greenlet
            outcome.append(error)
            raise

    with stack_shadow_cleared_on_every_switch():
        paused = greenlet.greenlet(run)
        paused.switch()
        assert midway.during and midway.during <= thread_ids()  # still compressing meanwhile
        del paused
        gc.collect()
    assert [type(error) for error in outcome] == [greenlet.GreenletExit]
    assert gone(midway.during)
    assert os.listdir(tmp_path) == []


def test_a_paused_export_resumed_later_completes(xlsx, midway_export, tmp_path):
    midway = Midway(3000, pause)
    results: list[Any] = []
    with stack_shadow_cleared_on_every_switch():
        paused = greenlet.greenlet(lambda: results.append(midway_export(midway)))
        paused.switch()
        # Another export runs to its end meanwhile, with threads of its own.
        other = tmp_path / "other"
        other.mkdir()
        with allowed_cpus({min(os.sched_getaffinity(0))}):
            xlsx.export_rows_to_xlsx(
                rows=varied_rows(4, 500), output_path=other / "o.xlsx", scenario="x", engine="native"
            )
        paused.switch()
    assert paused.dead and gone(midway.during)
    with zipfile.ZipFile(Path(results[0].path)) as archive:
        assert archive.testzip() is None
