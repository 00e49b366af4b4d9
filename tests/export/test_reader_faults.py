"""The row reader and `tarvik export` under awkward sources and at the edges of their limits: very
long keys, refused paths, pipes given by path, a FIFO that waits for its writer, Ctrl-C in the
middle of an export, the nesting limit, a row of many long texts, and Ctrl-D at a terminal."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any

import pytest

from tarvik.seller_sprite.export import xlsx

from .test_cli_stream import ENV, parts, tarvik_cli

CHUNK = 1 << 20


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("length", [CHUNK - 3, CHUNK - 1, CHUNK, 2 * CHUNK + 7])
def test_a_repeated_key_longer_than_the_buffer(tmp_path, length):
    key = "k" * (length - 1) + "é"
    text = json.dumps([{key: 1, "a": 2}, {key: 3}, {"a": {key: 4}}], ensure_ascii=False)
    path = tmp_path / "rows.json"
    path.write_text(text, encoding="utf-8")
    assert xlsx._read_json_rows(path) == json.loads(text)


def test_refused_paths_leave_no_descriptor_open(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    keep_open = os.open(fifo, os.O_RDWR)  # a writer, so that opening it for reading does not wait
    try:
        before = open_descriptors()
        for _ in range(50):
            for source in (tmp_path, "/dev/null", fifo):
                for read in (xlsx._read_json_rows, xlsx._scan_json_rows):
                    with pytest.raises(OSError):
                        read(source)
                with pytest.raises(OSError):
                    xlsx._export_row_stream(source=source, output_path=tmp_path / "o.xlsx", scenario="x")
        assert open_descriptors() == before
    finally:
        os.close(keep_open)


def test_a_fifo_is_opened_with_other_threads_running(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    ticks = 0
    stop = threading.Event()

    def ticker() -> None:
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.005)

    # The writer is another process, so that it lets the reader's open() return even if this one
    # were stopped whole.
    writer = subprocess.Popen(
        [sys.executable, "-c", "import sys, time; time.sleep(0.3); open(sys.argv[1], 'wb').close()", str(fifo)]
    )
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        with pytest.raises(OSError):  # a FIFO cannot be read twice from offsets
            xlsx._read_json_rows(fifo)
        seen = ticks
    finally:
        stop.set()
        thread.join()
        writer.wait(timeout=30)
    assert seen >= 10  # the ticker kept running while the open() waited


def test_the_nesting_limit_is_1000_levels_on_every_version(tmp_path):
    def nested(levels: int) -> str:  # the rows' list and the row are two of the levels
        return '[{"a": ' + "[" * (levels - 2) + "]" * (levels - 2) + "}]"

    path = tmp_path / "deep.json"
    path.write_text(nested(1000), encoding="utf-8")
    assert len(xlsx._read_json_rows(path)) == 1
    path.write_text(nested(1001), encoding="utf-8")
    with pytest.raises(RecursionError, match=r"^JSON nested deeper than 1000 levels: line 1 column 1006"):
        xlsx._read_json_rows(path)
    completed = tarvik_cli("export", str(path), "-o", str(tmp_path / "o.xlsx"), "--scenario", "x")
    assert completed.returncode == 2 and b"nested deeper than 1000 levels" in completed.stderr


ROWS = 300_000


def interrupted(export: Any, target: Path) -> None:
    """Runs `export` with SIGINT sent to this thread a moment after it started: the export stops
    with KeyboardInterrupt, and the file it was to replace is as it was."""
    target.write_bytes(b"the old workbook")
    main = threading.get_ident()
    # A run started with SIGINT ignored (a background job of a shell) has no handler for it: the
    # test sets the one a terminal user has.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            export()
            time.sleep(5)  # not reached when the export saw the signal itself
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    assert target.read_bytes() == b"the old workbook"
    assert sorted(path.name for path in target.parent.iterdir()) == sorted(["rows.json", target.name])


@pytest.mark.parametrize("road", ["stream", "list"])
def test_ctrl_c_stops_the_native_export_and_keeps_the_old_file(tmp_path, road):
    rows = [{"keyword": f"k{n}", "searches": n} for n in range(ROWS)]
    source = tmp_path / "rows.json"
    source.write_text(json.dumps(rows), encoding="utf-8")
    target = tmp_path / "out.xlsx"
    if road == "stream":
        interrupted(lambda: xlsx._export_row_stream(source=source, output_path=target, scenario="x"), target)
    else:
        interrupted(
            lambda: xlsx.export_rows_to_xlsx(rows=rows, output_path=target, scenario="x", engine="native"), target
        )


MEMORY_PROBE = """
import resource, sys
from pathlib import Path
from tarvik.seller_sprite.export import xlsx
rows = [{f"c{i}": f"{i:05d}" + "x" * 33000 for i in range(1000)}]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
xlsx.export_rows_to_xlsx(rows=rows, output_path=Path(sys.argv[1]), scenario="raw", engine="native")
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
"""


def test_a_row_of_many_long_texts_is_not_held_twice(tmp_path):
    text_bytes = 1000 * 33005
    completed = subprocess.run(
        [sys.executable, "-c", MEMORY_PROBE, str(tmp_path / "o.xlsx")], capture_output=True, env=ENV, check=True
    )
    # The texts are in the row already; writing them adds far less than another copy.
    assert int(completed.stdout) < text_bytes // 2


def test_pipes_given_by_path_are_read_like_standard_input(tmp_path):
    source = Path(__file__).resolve().parents[2] / "examples" / "keyword-miner.json"
    words = Path(__file__).resolve().parents[2] / "examples" / "keyword-miner-words.json"
    common = ["--scenario", "keyword-miner"]
    expected = tarvik_cli("export", str(source), "-o", str(tmp_path / "a.xlsx"), *common, "--words", str(words))
    assert expected.returncode == 0
    rows = tarvik_cli(
        "export",
        "/dev/stdin",
        "-o",
        str(tmp_path / "b.xlsx"),
        *common,
        "--words",
        str(words),
        input=source.read_bytes(),
    )
    assert rows.returncode == 0, rows.stderr
    as_words = tarvik_cli(
        "export",
        str(source),
        "-o",
        str(tmp_path / "c.xlsx"),
        *common,
        "--words",
        "/dev/stdin",
        input=words.read_bytes(),
    )
    assert as_words.returncode == 0, as_words.stderr
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    child = subprocess.Popen(
        [sys.executable, "-m", "tarvik", "export", str(fifo), "-o", str(tmp_path / "d.xlsx"), *common],
        env=ENV,
        stderr=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
    )
    with open(fifo, "wb") as sink:
        sink.write(source.read_bytes())
    assert child.wait(timeout=60) == 0
    assert child.stderr is not None and child.stderr.read() == b""
    for name in ("b", "c"):
        assert parts(tmp_path / f"{name}.xlsx") == parts(tmp_path / "a.xlsx")
    without_words = tarvik_cli("export", str(source), "-o", str(tmp_path / "e.xlsx"), *common)
    assert without_words.returncode == 0 and parts(tmp_path / "d.xlsx") == parts(tmp_path / "e.xlsx")


def test_one_ctrl_d_ends_rows_typed_at_a_terminal(tmp_path):
    import pty
    import select

    primary, secondary = pty.openpty()
    out = tmp_path / "o.xlsx"
    child = subprocess.Popen(
        [sys.executable, "-m", "tarvik", "export", "-", "-o", str(out), "--scenario", "x", "-q"],
        stdin=secondary,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=ENV,
    )
    os.close(secondary)
    try:
        os.write(primary, b'[{"keyword": "typed"}]\n')
        os.write(primary, b"\x04")  # one Ctrl-D at the start of a line
        deadline = time.monotonic() + 30
        while child.poll() is None and time.monotonic() < deadline:
            select.select([primary], [], [], 0.1)
            try:
                os.read(primary, 4096)  # the echo
            except OSError:
                break
        status = child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        os.close(primary)
    assert status == 0 and out.exists()
