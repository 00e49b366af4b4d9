"""`tarvik export` end to end against the native export alone, at several row counts.

Rows are shaped like examples/keyword-miner.json (its 22 items, cycled, with each keyword and
search count made unique) and written as the research service returns them: one compact JSON
object whose data.items holds the rows, about 950 bytes a row. For each size, in one run, each
figure from a fresh child process:

  native   json.load of the file (not timed), then export_rows_to_xlsx(engine="native") alone:
           the wall and CPU time (both threads) of the export call
  old      what the command did before it streamed: json.load + the native export, timed
           together, with the process's peak RSS
  cli      `python -m tarvik export FILE -o OUT --scenario keyword-miner`, wall time from outside
           (interpreter start-up included), the child's CPU time and peak RSS

Printed: the wall times, cli / native for wall and CPU time, and the peak RSS as a multiple of the
JSON file's size. On a busy machine the CPU ratio is the steadier of the two.

    python bench/cli/bench_cli.py [--sizes 20000 200000 1000000] [--skip-native-above 200000]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "keyword-miner.json"

NATIVE_ALONE = """
import json, sys, time
from pathlib import Path
from tarvik.seller_sprite.export.xlsx import export_rows_to_xlsx
rows = json.load(open(sys.argv[1], encoding="utf-8"))["data"]["items"]
start, cpu = time.perf_counter(), time.process_time()
export_rows_to_xlsx(rows=rows, output_path=Path(sys.argv[2]), scenario="keyword-miner", engine="native")
print(time.perf_counter() - start, time.process_time() - cpu)
"""

OLD_COMMAND = """
import json, resource, sys, time
from pathlib import Path
start = time.perf_counter()
from tarvik.seller_sprite.export.xlsx import export_rows_to_xlsx
rows = json.loads(Path(sys.argv[1]).read_text(encoding="utf-8"))["data"]["items"]
export_rows_to_xlsx(rows=rows, output_path=Path(sys.argv[2]), scenario="keyword-miner", engine="native")
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def write_rows(path: Path, count: int) -> int:
    items = json.loads(EXAMPLE.read_text(encoding="utf-8"))["data"]["items"]
    with path.open("w", encoding="utf-8") as out:
        out.write(f'{{"code": "OK", "message": "success", "data": {{"total": {count}, "page": 1, "items": [')
        for index in range(count):
            row = dict(items[index % len(items)])
            row["keyword"] = f"{row['keyword']} {index}"
            row["searches"] = row["searches"] + index
            out.write(("," if index else "") + json.dumps(row, ensure_ascii=False))
        out.write("]}}")
    return path.stat().st_size


def child_env() -> dict[str, str]:
    source = str(ROOT / "src")
    return dict(os.environ, PYTHONPATH=source + os.pathsep + os.environ.get("PYTHONPATH", ""))


def run_timed(argv: list[str]) -> tuple[float, int, str]:
    """Wall seconds, peak RSS (KiB) and stdout of a child process."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
    out, err = child.communicate()
    wall = time.perf_counter() - start
    # communicate() has reaped the child: its rusage is the largest of the reaped children so far,
    # so each measured child runs after smaller ones only.
    if child.returncode != 0:
        raise SystemExit(f"{argv[:4]} failed: {err.decode()}")
    import resource

    return wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, out.decode()


def run_cli(rows: Path, out: Path) -> tuple[float, float, int]:
    argv = [sys.executable, "-m", "tarvik", "export", str(rows), "-o", str(out), "--scenario", "keyword-miner"]
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=child_env())
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"the command failed: {child.stderr.read().decode() if child.stderr else ''}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[20000, 200000, 1000000])
    parser.add_argument(
        "--skip-native-above",
        type=int,
        default=None,
        help="leave out the native and old figures above this row count (they hold every row in memory)",
    )
    args = parser.parse_args()
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}")
    header = (
        f"{'rows':>9} {'file MiB':>9} {'native s':>9} {'old s':>7} {'old RSS':>8} "
        f"{'cli s':>7} {'cli/native':>10} {'CPU ratio':>9} {'cli RSS MiB':>11} {'RSS/file':>8}"
    )
    print(header)
    with tempfile.TemporaryDirectory() as folder:
        for count in args.sizes:
            rows = Path(folder) / f"rows-{count}.json"
            size = write_rows(rows, count)
            out = Path(folder) / "out.xlsx"
            native: float | None = None
            native_cpu = old = 0.0
            old_rss = 0
            if args.skip_native_above is None or count <= args.skip_native_above:
                _, _, text = run_timed([sys.executable, "-c", NATIVE_ALONE, str(rows), str(out)])
                native, native_cpu = (float(part) for part in text.split())
                _, _, text = run_timed([sys.executable, "-c", OLD_COMMAND, str(rows), str(out)])
                old_text, old_rss_text = text.split()
                old, old_rss = float(old_text), int(old_rss_text) * 1024
            cli, cli_cpu, cli_rss_kib = run_cli(rows, out)
            cli_rss = cli_rss_kib * 1024
            mib = 1024 * 1024
            print(
                f"{count:>9,} {size / mib:>9.1f} "
                + (
                    f"{native:>9.3f} {old:>7.3f} {old_rss / mib:>8.0f} "
                    if native is not None
                    else f"{'-':>9} {'-':>7} {'-':>8} "
                )
                + f"{cli:>7.3f} "
                + (
                    f"{cli / native:>10.2f} {cli_cpu / native_cpu:>9.2f} "
                    if native and native_cpu
                    else f"{'-':>10} {'-':>9} "
                )
                + f"{cli_rss / mib:>11.1f} {cli_rss / size:>8.2f}",
                flush=True,
            )
            rows.unlink()


if __name__ == "__main__":
    main()
