"""The native engine's workbook, byte for byte, for fixed rows at a fixed clock: the zip records
(local headers patched in place, the held entry, the central directory, the ZIP64 records past a
lowered threshold) are written exactly as these digests record."""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

from tarvik.seller_sprite.export import xlsx

# 2024-01-02 03:04:06 UTC, an even second (a DOS time keeps two-second steps).
FIXED_TIME = 1704164646

# The backend (libdeflate or zlib) decides the deflated bytes; a build on another backend skips.
DIGESTS = {
    ("libdeflate", None): "8e1e4bf902cec6532d837c0ee2ee755f9408c5ca0681fea2b9116419b9e250f7",
    ("libdeflate", 3000): "7a221d7a7d295a2860c2aa78e9a9f9719e9376128f13ed970d3c61f3772a48e9",
}

EXPORT = textwrap.dedent(
    """
    import sys
    from pathlib import Path
    from tarvik.seller_sprite.export import xlsx

    if sys.argv[2] != "-":
        xlsx._zip64_threshold = int(sys.argv[2])
    rows = [{"k": f"关键词 {i}", "n": i * 37 % 1000003, "f": i / 7, "s": "x" * (i % 50), "l": [i, {"a": i}]}
            for i in range(3000)]
    words = [{"word": f"w{i}", "count": i, "percentage": i / 3} for i in range(40)]
    xlsx.export_rows_to_xlsx(rows=rows, output_path=Path(sys.argv[1]), scenario="x", engine="native",
                             high_frequency_rows=words)
    """
)


@pytest.fixture(scope="module")
def fixed_clock(tmp_path_factory) -> str:
    """A preloaded library whose time() answers FIXED_TIME, for the zip times and docProps/core.xml."""
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to build the fixed clock")
    folder = tmp_path_factory.mktemp("clock")
    source = folder / "clock.c"
    body = f"if (t) *t = {FIXED_TIME}; return {FIXED_TIME};"
    source.write_text(f"#include <time.h>\ntime_t time(time_t *t) {{ {body} }}\n")
    library = folder / "clock.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return str(library)


def workbook_digest(path: Path, clock: str, threshold: int | None) -> str:
    env = dict(os.environ, TZ="UTC")
    # A sanitizer runtime already preloaded has to stay first.
    env["LD_PRELOAD"] = " ".join(part for part in (os.environ.get("LD_PRELOAD", ""), clock) if part)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    arguments = [sys.executable, "-c", EXPORT, str(path), "-" if threshold is None else str(threshold)]
    subprocess.run(arguments, check=True, env=env)
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.parametrize("threshold", [None, 3000], ids=["zip32", "zip64"])
def test_the_workbook_bytes_for_fixed_rows(tmp_path, fixed_clock, threshold):
    backend = getattr(xlsx, "_deflate_backend", None)
    first = workbook_digest(tmp_path / "a.xlsx", fixed_clock, threshold)
    assert workbook_digest(tmp_path / "b.xlsx", fixed_clock, threshold) == first  # the clock holds still
    with zipfile.ZipFile(tmp_path / "a.xlsx") as archive:
        assert archive.testzip() is None
        assert {info.date_time for info in archive.infolist()} == {(2024, 1, 2, 3, 4, 6)}
        assert any(info.extra[:2] == b"\x01\x00" for info in archive.infolist()) == (threshold is not None)
    expected = DIGESTS.get((backend, threshold))
    if not expected:
        pytest.skip(f"no digest recorded for this build's deflate backend: {first}")
    assert first == expected
