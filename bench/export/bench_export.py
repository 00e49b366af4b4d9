"""Export speed and memory against plain openpyxl.

For two column sets (the keyword-miner columns, and a 24-column mix with one column per transform
of the dispatcher's table) and N rows (default 20,000), each figure is measured in a fresh child
process:

  export   export_rows_to_xlsx end to end (columns, values, header, number formats, widths, save)
  floor    plain openpyxl doing the same work with values computed beforehand: the same cell
           writes, number formats, header font and fill, frozen pane, widths and save
  values   _column_value over every row and column, no workbook
  native   export_rows_to_xlsx(engine="native") end to end

--compare prints, for the keyword-miner columns at each of --sizes, the engines side by side with
the writers users pick instead: the best wall and CPU time of --repeat runs of each, as ratios to
the openpyxl engine; the peak memory each export adds to its process; the file sizes; and the
limit of the native engine, deflating the native workbook's own XML parts at the same level (6):

  rustpy        rustpy-xlsxwriter writing the precomputed values (per-column formats, bold filled
                header, frozen pane, widths); skipped when not installed
  pyexcelerate  pyexcelerate writing the precomputed values; skipped when not installed
  deflate       zlib level 6 over the uncompressed parts of the native workbook, one thread

Printed: the median wall and CPU (user + system) time of each over --repeat interleaved runs,
export/floor and values/export, and the peak memory of export and floor: the child's ru_maxrss,
and, in a separate run since tracing slows it down, tracemalloc's peak once the rows exist (for the
floor this includes computing and holding its precomputed values).

openpyxl writes through lxml when it is installed; --lxml both (the default) measures export and
floor with lxml and again without it (OPENPYXL_LXML=False in the child), to show what it saves.

    python bench/export/bench_export.py [--rows 20000] [--repeat 3] [--sets keyword-miner transform-mix]
                                        [--lxml both|on|off]
    python bench/export/bench_export.py --compare [--sizes 1000 5000 20000] [--repeat 5]
    python bench/export/bench_export.py --memory 20000 1000000
"""

from __future__ import annotations

import argparse
import json
import os
import random
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from tests.support.columns import SERVICE_COLUMN_ENTRIES  # noqa: E402

# The service column table without its yen and untransformed columns.
MIX = [entry for entry in SERVICE_COLUMN_ENTRIES if entry[3] not in ("yen", None)]


def make_rows(count: int) -> list[dict[str, Any]]:
    """Rows shaped like the research service's, with the fields both column sets read."""
    rng = random.Random(1234)
    badges = ["NATURAL_SEARCHING", "AMAZON_CHOICE", "ADS", "amazonChoice", "FOUR_STAR", "unknownCode"]
    rows = []
    for i in range(count):
        searches = rng.randint(1000, 900000)
        bid_min = round(rng.uniform(0.2, 2.0), 2)
        rows.append(
            {
                "keyword": f"wireless earbuds {i}",
                "keywordCn": "" if i % 5 == 0 else f"无线耳机 {i}",
                "translation": f"蓝牙耳机 {i}",
                "searches": searches,
                "searchRank": rng.choice([rng.randint(1, 200000), -1]),
                "purchases": searches // 40,
                "purchaseRate": round(rng.uniform(0.001, 0.08), 4),
                "products": rng.randint(100, 60000),
                "supplyDemandRatio": round(rng.uniform(1, 90), 2),
                "adProducts": rng.randint(10, 3000),
                "monopolyClickRate": round(rng.uniform(0.05, 0.9), 4),
                "bidMin": bid_min,
                "bidMax": round(bid_min + rng.uniform(0.1, 2.0), 2),
                "avgPrice": round(rng.uniform(5, 150), 2),
                "avgReviews": rng.randint(0, 40000),
                "avgRating": round(rng.uniform(3, 5), 1),
                "badges": rng.sample(badges, rng.randint(0, 3)),
                "amazonChoice": f"earbuds {i}" if i % 3 == 0 else None,
                "departments": [{"label": "Electronics"}, {"label": "Headphones"}, {"label": "Earbud Headphones"}],
                "top10Asins": [{"asin": f"B0{i:04d}{n:04d}"} for n in range(10)],
                "updatedTime": 1700000000000 + i * 61000,
                "rank": rng.randint(-5, 100),
                "specs": {"颜色": "黑色", "续航": f"{i % 60}小时"} if i % 2 else '{"颜色": "白色", "防水": "IPX7"}',
                "asin": f"B0{i:08d}",
                "sellerId": f"A{i:013d}" if i % 4 else None,
                "badge": {"amazonChoice": i % 3 == 0, "bestSeller": i % 7 == 0},
                "profit": round(rng.uniform(5, 70), 1),
                "availableDate": 1600000000000 + i * 3600000,
                "rankPosition": {"page": 1 + i % 3, "index": 1 + i % 48, "pageSize": 48, "position": i % 144},
                "rating10": rng.randint(30, 50),
                "sellerNation": rng.choice(["CN", "HK", "US", None]),
                "price": None if i % 10 == 0 else round(rng.uniform(5, 150), 2),
                "listPrice": round(rng.uniform(5, 150), 2),
                "tags": ["Prime", {"label": "Best Seller"}, None, 3],
                "trafficSources": rng.sample(["SEARCH", "AD", "official"], 2),
                "trafficKeywordType": rng.choice(["PRIMARY", "precise", None]),
                "conversionKeywordType": rng.choice(["EXCELLENT", "lost", "STABLE"]),
                "station": "US",
                "marketId": 1,
            }
        )
    return rows


def columns_of(name: str) -> list[Any]:
    from tarvik.seller_sprite.export.columns import ExportColumn, columns_for_scenario

    if name == "keyword-miner":
        return columns_for_scenario("keyword-miner", "US")
    return [ExportColumn(*entry) for entry in MIX]


def run_export(rows: list[dict[str, Any]], columns: list[Any], out: Path, engine: str = "openpyxl") -> None:
    from tarvik.seller_sprite.export import xlsx

    xlsx.columns_for_scenario = lambda scenario, site: columns
    xlsx.export_rows_to_xlsx(
        rows=rows, output_path=out, scenario="keyword-miner", params={"keyword": "earbuds"}, engine=engine
    )


def column_formats(formats: list[list[str | None]], count: int) -> list[str | None]:
    """Per column, the first number format its cells take (what a per-column writer can do)."""
    chosen: list[str | None] = [None] * count
    for row_formats in formats:
        for index, number_format in enumerate(row_formats):
            if chosen[index] is None and number_format is not None:
                chosen[index] = number_format
    return chosen


def run_rustpy(
    titles: list[str], widths: list[int], values: list[list[Any]], formats: list[list[str | None]], out: Path
) -> None:
    import rustpy_xlsxwriter as rustpy  # type: ignore[import-not-found]

    records = [dict(zip(titles, row_values, strict=True)) for row_values in values]
    header = rustpy.Format().set_bold().set_background_color("#EAF2F8")
    per_column = {
        title: rustpy.Format().set_num_format(number_format)
        for title, number_format in zip(titles, column_formats(formats, len(titles)), strict=True)
        if number_format is not None
    }
    rustpy.write_worksheet(
        records,
        str(out),
        sheet_name="US-earbuds(20000)_",
        freeze_row=1,
        column_widths=dict(zip(titles, widths, strict=True)),
        column_formats=per_column,
        header_format=header,
    )


def run_pyexcelerate(titles: list[str], widths: list[int], values: list[list[Any]], out: Path) -> None:
    from pyexcelerate import Workbook  # type: ignore[import-not-found]

    workbook = Workbook()
    workbook.new_sheet("US-earbuds(20000)_", data=[titles, *values])
    workbook.save(str(out))


def deflate_parts(path: Path) -> float:
    """CPU seconds of deflating the uncompressed parts of the workbook at `path` at level 6."""
    import zipfile
    import zlib

    with zipfile.ZipFile(path) as archive:
        parts = [archive.read(name) for name in archive.namelist()]
    before = time.process_time()
    for part in parts:
        compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
        compressor.compress(part)
        compressor.flush()
    return time.process_time() - before


def precompute(rows: list[dict[str, Any]], columns: list[Any]) -> tuple[list[list[Any]], list[list[str | None]]]:
    from tarvik.seller_sprite.export import xlsx

    values, formats = [], []
    for row in rows:
        row_values, row_formats = [], []
        for column in columns:
            value = xlsx._cell_value(xlsx._column_value(row, column, site="US"))
            row_values.append(value)
            numeric = isinstance(value, (int, float)) and not isinstance(value, bool)
            row_formats.append(("#,##0" if float(value).is_integer() else "#,##0.00") if numeric else None)
        values.append(row_values)
        formats.append(row_formats)
    return values, formats


def run_floor(
    titles: list[str], widths: list[int], values: list[list[Any]], formats: list[list[str | None]], out: Path
) -> None:
    from openpyxl import Workbook  # type: ignore[import-untyped]
    from openpyxl.styles import Font, PatternFill  # type: ignore[import-untyped]
    from openpyxl.utils import get_column_letter  # type: ignore[import-untyped]

    workbook = Workbook()
    sheet = workbook.active
    sheet.title = "US-earbuds(20000)_"
    fill = PatternFill("solid", fgColor="EAF2F8")
    font = Font(bold=True)
    for index, title in enumerate(titles, 1):
        cell = sheet.cell(row=1, column=index, value=title)
        cell.font = font
        cell.fill = fill
    for r, (row_values, row_formats) in enumerate(zip(values, formats, strict=True), 2):
        for index, (value, number_format) in enumerate(zip(row_values, row_formats, strict=True), 1):
            cell = sheet.cell(row=r, column=index, value=value)
            if number_format is not None:
                cell.number_format = number_format
    sheet.freeze_panes = "A2"
    for index, width in enumerate(widths, 1):
        sheet.column_dimensions[get_column_letter(index)].width = width
    workbook.save(out)


def child(mode: str, column_set: str, rows_count: int, trace: bool) -> dict[str, float]:
    from tarvik.seller_sprite.export import xlsx

    rows = make_rows(rows_count)
    columns = columns_of(column_set)
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out.xlsx"
        work: Any
        if mode == "export":

            def work() -> None:
                run_export(rows, columns, out)

        elif mode == "native":

            def work() -> None:
                run_export(rows, columns, out, engine="native")

        elif mode in ("rustpy", "pyexcelerate"):
            titles = [c.title for c in columns]
            widths = [xlsx._column_width(t) for t in titles]
            values, formats = precompute(rows, columns)

            def work() -> None:
                if mode == "rustpy":
                    run_rustpy(titles, widths, values, formats, out)
                else:
                    run_pyexcelerate(titles, widths, values, out)

        elif mode == "deflate":
            run_export(rows, columns, out, engine="native")
            cpu = min(deflate_parts(out) for _ in range(3))
            return {"seconds": cpu, "cpu": cpu, "added_rss": 0.0, "size": 0.0}

        elif mode == "floor":
            titles = [c.title for c in columns]
            widths = [xlsx._column_width(t) for t in titles]
            if trace:  # the memory figure counts the precomputed values the floor holds

                def work() -> None:
                    values, formats = precompute(rows, columns)
                    run_floor(titles, widths, values, formats, out)

            else:
                values, formats = precompute(rows, columns)

                def work() -> None:
                    run_floor(titles, widths, values, formats, out)

        else:
            column_value = xlsx._column_value

            def work() -> None:
                for row in rows:
                    for column in columns:
                        column_value(row, column, site="US")

        if trace:
            tracemalloc.start()
            base = tracemalloc.get_traced_memory()[0]
            work()
            peak = tracemalloc.get_traced_memory()[1] - base
            tracemalloc.stop()
            return {"traced_peak": peak}
        before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        thread_start = time.thread_time()
        work()
        seconds = time.perf_counter() - start
        thread_cpu = time.thread_time() - thread_start
        after = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        from openpyxl.xml import LXML

        return {
            "seconds": seconds,
            "cpu": cpu,
            "thread_cpu": thread_cpu,
            "maxrss": after.ru_maxrss * 1024,
            "added_rss": (after.ru_maxrss - before.ru_maxrss) * 1024,
            "size": out.stat().st_size if out.exists() else 0,
            "lxml": float(LXML),
        }


def measure(mode: str, column_set: str, rows: int, trace: bool = False, lxml: bool = True) -> dict[str, float]:
    command = [sys.executable, __file__, "--child", mode, column_set, str(rows)] + (["--trace"] if trace else [])
    env = dict(os.environ)
    env.pop("OPENPYXL_LXML", None)
    if not lxml:
        env["OPENPYXL_LXML"] = "False"
    output = subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(output.strip().splitlines()[-1])


def installed(module: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(module) is not None


def busy_loops(count: int) -> list[subprocess.Popen[bytes]]:
    """`count` processes that spin on a CPU each until killed (load beside the measured runs)."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def compare(sizes: list[int], repeat: int, writers: list[str] | None = None, busy: int = 0) -> None:
    """The engines and the other writers side by side, keyword-miner columns, best of `repeat`."""
    modes = ["export", "native", "floor", "deflate"]
    modes += [
        mode
        for mode, module in (("rustpy", "rustpy_xlsxwriter"), ("pyexcelerate", "pyexcelerate"))
        if installed(module)
    ]
    if writers:
        modes = [mode for mode in modes if mode in writers]
    labels = {
        "export": "openpyxl engine",
        "native": "native engine",
        "floor": "plain openpyxl, precomputed values",
        "rustpy": "rustpy-xlsxwriter, precomputed values",
        "pyexcelerate": "pyexcelerate, precomputed values",
        "deflate": "zlib level 6 over the native XML parts",
    }
    # Ratios are to rustpy-xlsxwriter when it runs, else to the openpyxl engine.
    base = next((mode for mode in ("rustpy", "export") if mode in modes), modes[0])
    mib = 1024 * 1024
    spinning = busy_loops(busy)
    # A terminated bench still stops its busy loops.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(1))
    try:
        for rows in sizes:
            runs: dict[str, list[dict[str, float]]] = {mode: [] for mode in modes}
            for _ in range(repeat):  # interleaved
                for mode in modes:
                    runs[mode].append(measure(mode, "keyword-miner", rows))
            wall = {mode: min(r["seconds"] for r in rs) for mode, rs in runs.items()}
            cpu = {mode: min(r["cpu"] for r in rs) for mode, rs in runs.items()}
            loaded = f", {busy} busy-loop processes beside" if busy else ""
            print(f"keyword-miner: {rows} rows x 19 columns, best of {repeat}{loaded}; load {os.getloadavg()[0]:.2f}")
            print(
                f"  {'writer':45} {'wall s':>8} {'/ ' + base:>10} {'cpu s':>8} {'/ ' + base:>10}"
                f" {'added MiB':>9} {'size KiB':>9}"
            )
            for mode in modes:
                added = min(r["added_rss"] for r in runs[mode]) / mib
                size = runs[mode][0]["size"] / 1024
                print(
                    f"  {labels[mode]:45} {wall[mode]:8.3f} {wall[mode] / wall[base]:10.3f}"
                    f" {cpu[mode]:8.3f} {cpu[mode] / cpu[base]:10.3f} {added:9.1f} {size:9.0f}"
                )
            if "native" not in runs:
                continue
            native_runs = runs["native"]
            # The calling thread computes values and XML; the other threads compress.
            calling = min(r["thread_cpu"] for r in native_runs)
            compressing = min(r["cpu"] - r["thread_cpu"] for r in native_runs)
            line = f"  native engine threads: calling {calling:.3f} s cpu, compressing {compressing:.3f} s cpu"
            if "deflate" in runs:
                line += f" ({compressing / cpu['deflate']:.2f} x zlib level 6 alone)"
            print(line)
            if "rustpy" in runs:
                print(
                    f"  native / rustpy-xlsxwriter: wall {wall['native'] / wall['rustpy']:.3f},"
                    f" cpu {cpu['native'] / cpu['rustpy']:.3f},"
                    f" size {native_runs[0]['size'] / runs['rustpy'][0]['size']:.3f}"
                )
    finally:
        for process in spinning:
            process.kill()
            process.wait()


def memory(sizes: list[int]) -> None:
    """The memory the native engine adds to its process (peak RSS during the export over the peak
    before it, the rows already made), keyword-miner columns, against the smallest size."""
    mib = 1024 * 1024
    added = {rows: measure("native", "keyword-miner", rows)["added_rss"] for rows in sizes}
    print("native engine, keyword-miner columns: peak memory added by the export")
    for rows, value in added.items():
        print(f"  {rows:>9} rows  {value / mib:8.1f} MiB  {value / added[sizes[0]]:6.2f} x the {sizes[0]}-row figure")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--sets", nargs="+", choices=["keyword-miner", "transform-mix"], default=["keyword-miner", "transform-mix"]
    )
    parser.add_argument("--lxml", choices=["both", "on", "off"], default="both")
    parser.add_argument("--compare", action="store_true", help="engines and other writers side by side")
    parser.add_argument("--sizes", nargs="+", type=int, default=[1000, 5000, 20000])
    parser.add_argument(
        "--writers",
        nargs="+",
        choices=["export", "native", "floor", "deflate", "rustpy", "pyexcelerate"],
        help="with --compare: only these (default: all that are installed)",
    )
    parser.add_argument("--busy", type=int, default=0, help="with --compare: busy-loop processes running beside")
    parser.add_argument(
        "--memory", nargs="+", type=int, metavar="ROWS", help="native engine's added peak memory at these sizes"
    )
    parser.add_argument("--child", nargs=3, metavar=("MODE", "COLUMNS", "ROWS"), help=argparse.SUPPRESS)
    parser.add_argument("--trace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        mode, column_set, rows = args.child
        print(json.dumps(child(mode, column_set, int(rows), args.trace)))
        return
    if args.compare:
        compare(args.sizes, args.repeat, args.writers, args.busy)
        return
    if args.memory:
        memory(args.memory)
        return
    mib = 1024 * 1024
    lxml_modes = {"both": [True, False], "on": [True], "off": [False]}[args.lxml]
    for column_set in args.sets:
        ncols = len(columns_of(column_set))
        totals: dict[bool, float] = {}
        for lxml in lxml_modes:
            modes = ["export", "floor", "values"] if lxml == lxml_modes[0] else ["export", "floor"]
            runs: dict[str, list[dict[str, float]]] = {mode: [] for mode in modes}
            for _ in range(args.repeat):  # interleaved, so drift of the machine's speed hits all alike
                for mode in runs:
                    runs[mode].append(measure(mode, column_set, args.rows, lxml=lxml))
            used = bool(runs["export"][0]["lxml"])
            seconds = {mode: statistics.median(r["seconds"] for r in rs) for mode, rs in runs.items()}
            cpu = {mode: statistics.median(r["cpu"] for r in rs) for mode, rs in runs.items()}
            rss = {mode: statistics.median(r["maxrss"] for r in rs) for mode, rs in runs.items()}
            totals[lxml] = seconds["export"]
            print(
                f"{column_set}: {args.rows} rows x {ncols} columns, median of {args.repeat}, "
                f"openpyxl {'with' if used else 'without'} lxml"
            )
            for label, figures in (("wall", seconds), ("cpu ", cpu)):
                line = (
                    f"  {label}  export {figures['export']:.3f} s   floor {figures['floor']:.3f} s"
                    f"   export/floor {figures['export'] / figures['floor']:.3f}"
                )
                if "values" in figures:
                    share = figures["values"] / figures["export"]
                    line += f"   values {figures['values']:.3f} s   values/export {share:.3f}"
                print(line)
            print(
                f"  peak RSS   export {rss['export'] / mib:.1f} MiB   floor {rss['floor'] / mib:.1f} MiB"
                f"   ratio {rss['export'] / rss['floor']:.3f}"
            )
            if lxml == lxml_modes[0]:
                traced = {
                    mode: measure(mode, column_set, args.rows, trace=True, lxml=lxml)["traced_peak"]
                    for mode in ("export", "floor")
                }
                print(
                    f"  traced peak after the rows are made   export {traced['export'] / mib:.1f} MiB"
                    f"   floor {traced['floor'] / mib:.1f} MiB   ratio {traced['export'] / traced['floor']:.3f}"
                )
        if len(totals) == 2:
            print(
                f"  export with lxml {totals[True]:.3f} s, without {totals[False]:.3f} s:"
                f" lxml saves {1 - totals[True] / totals[False]:.0%}"
            )


if __name__ == "__main__":
    main()
