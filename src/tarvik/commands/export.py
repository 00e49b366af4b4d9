"""``tarvik export``: research rows (a JSON file, or standard input) to a styled XLSX workbook.

    tarvik export ROWS.json -o OUT.xlsx --scenario keyword-miner [--site US] [--period 30d]
                  [--params JSON] [--words WORDS.json] [--engine {native,openpyxl}] [--quiet]

Bad input (a missing or unreadable file, invalid JSON, rows of the wrong shape, a value no cell can
hold, an output that cannot be written) is one line on stderr and exit status 2.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import stat
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path
from typing import IO, Any

from tarvik.auth.store import default_home
from tarvik.commands.common import CommandError, error_line, os_error_text
from tarvik.seller_sprite.export.roads import WorkbookSettings

STDIO = "-"
_SPOOL_CHUNK = 1 << 20


def export_dir() -> Path:
    """The folder the MCP server writes workbooks into: ``TARVIK_EXPORT_DIR``, else
    ``<TARVIK_HOME>/exports``."""
    named = os.environ.get("TARVIK_EXPORT_DIR")
    return Path(named).expanduser() if named else default_home() / "exports"


def _params_of(text: str | None) -> dict[str, Any] | None:
    if text is None:
        return None
    try:
        params = json.loads(text)
    except json.JSONDecodeError as error:
        raise CommandError(f"--params is not valid JSON: {error}") from None
    if not isinstance(params, dict):
        raise CommandError("--params must be a JSON object")
    return params


class Progress:
    """A progress bar on stderr for long exports: drawn only when stderr is a terminal, not
    before the export has run for a second, and at most ten times a second."""

    DELAY = 1.0
    INTERVAL = 0.1

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled
        self.started = time.monotonic()
        self.drawn_at = 0.0
        self.shown = False

    def rows(self, done: int, total: int) -> None:
        self._draw(done, total, "rows")

    def bytes_read(self, done: int) -> None:
        self._draw(done, None, "bytes")

    def _draw(self, done: int, total: int | None, unit: str) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        finished = total is not None and done >= total
        if now - self.started < self.DELAY or (now - self.drawn_at < self.INTERVAL and not finished):
            return
        self.drawn_at = now
        width = shutil.get_terminal_size((80, 24)).columns
        if total is None:
            line = f"reading {done / (1 << 20):,.1f} MiB"
        else:
            count = f" {done:,}/{total:,} {unit}"
            bar_width = max(width - len(count) - 8, 10)
            filled = bar_width * done // total if total else bar_width
            percent = 100 * done // total if total else 100
            line = f"[{'#' * filled}{'.' * (bar_width - filled)}] {percent:3d}%{count}"
        sys.stderr.write("\r" + line[: width - 1] + "\x1b[K")
        sys.stderr.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.shown = False


@contextlib.contextmanager
def _opened_rows(name: str, what: str, progress: Progress) -> Iterator[tuple[int, str]]:
    """A descriptor the rows can be read from twice, and the name errors show. Standard input, or
    a path to a pipe or a device (``/dev/stdin``, ``<(...)``, a FIFO), that is not a regular file
    read from its start is first copied to an unnamed temporary file."""
    if name == STDIO:
        shown = "(standard input)"
        source = sys.stdin.buffer
        with _spooled_if_needed(source, what, shown, progress) as descriptor:
            yield descriptor, shown
        return
    path = Path(name)
    try:
        file = path.open("rb")
    except FileNotFoundError:
        raise CommandError(f"{what} file not found: {path}") from None
    except OSError as error:
        raise CommandError(f"cannot read {what} file {path}: {os_error_text(error)}") from None
    with file, _spooled_if_needed(file, what, str(path), progress) as descriptor:
        yield descriptor, str(path)


@contextlib.contextmanager
def _spooled_if_needed(source: IO[bytes], what: str, shown: str, progress: Progress) -> Iterator[int]:
    descriptor = source.fileno()
    info = os.fstat(descriptor)
    if stat.S_ISREG(info.st_mode) and os.lseek(descriptor, 0, os.SEEK_CUR) == 0:
        yield descriptor
        return
    with tempfile.TemporaryFile() as spool:
        copied = 0
        try:
            # What one read gives, so that a terminal's Ctrl-D ends the input at once.
            while chunk := os.read(descriptor, _SPOOL_CHUNK):
                spool.write(chunk)
                copied += len(chunk)
                progress.bytes_read(copied)
            spool.flush()
        except OSError as error:
            raise CommandError(f"cannot read {what} from {shown}: {os_error_text(error)}") from None
        yield spool.fileno()


@contextlib.contextmanager
def _reading_errors(what: str, shown: str, only_reading: bool) -> Iterator[None]:
    """Faults of a rows or words file as one-line errors naming it. When the block does nothing
    but read, any ValueError is the file's (an integer past the host's digit limit)."""
    from tarvik.seller_sprite.export.row_stream import RowsShapeError

    try:
        yield
    except json.JSONDecodeError as error:
        raise CommandError(f"{what} file {shown} is not valid JSON: {error}") from None
    except (RowsShapeError, RecursionError) as error:
        raise CommandError(f"{what} file {shown}: {error}") from None
    except ValueError as error:
        if not only_reading:
            raise
        raise CommandError(f"{what} file {shown}: {error}") from None


def _read_word_sheet(name: str, progress: Progress) -> list[dict[str, Any]]:
    from tarvik.seller_sprite.export import xlsx

    with _opened_rows(name, "words", progress) as (descriptor, shown), _reading_errors("words", shown, True):
        return xlsx._read_json_rows(descriptor)


def _write_to_stdout(workbook: Path) -> None:
    sys.stdout.flush()
    with workbook.open("rb") as source:
        shutil.copyfileobj(source, sys.stdout.buffer, _SPOOL_CHUNK)
    sys.stdout.buffer.flush()


def _export(
    args: argparse.Namespace, source: int, shown: str, target: Path, settings: WorkbookSettings, progress: Progress
) -> Any:
    """The workbook of the rows read from ``source`` written to ``target``; every fault of the
    rows, the settings or the output as a :class:`CommandError`."""
    from tarvik.seller_sprite.domain.exceptions import SellerSpriteConfigError
    from tarvik.seller_sprite.export.roads import export_workbook, rows_errors

    try:
        with _reading_errors("rows", shown, only_reading=False):
            return export_workbook(
                source=source, output_path=target, settings=settings, engine=args.engine, progress=progress.rows
            )
    except OSError as error:
        written = "standard output" if args.output == STDIO else target
        raise CommandError(f"cannot write {written}: {os_error_text(error)}") from None
    except rows_errors() as error:
        # The exporter notes the row and field of a value no cell can hold.
        raise CommandError(f"rows of {shown} cannot be exported: {error_line(error)}") from None
    except SellerSpriteConfigError as error:
        raise CommandError(error_line(error)) from None


def run(args: argparse.Namespace) -> int:
    """Run ``tarvik export``. A closed standard output is left to the caller, as for every command."""
    to_stdout = args.output == STDIO
    if to_stdout and sys.stdout.isatty():
        raise CommandError("the workbook is not written to a terminal: give -o FILE, or pipe the output")
    if args.rows == STDIO and args.word_sheet == STDIO:
        raise CommandError("the rows and the words cannot both be read from standard input")
    params = _params_of(args.params)
    progress = Progress(enabled=not args.quiet and sys.stderr.isatty())
    try:
        word_sheet = _read_word_sheet(args.word_sheet, progress) if args.word_sheet is not None else None
        with contextlib.ExitStack() as stack:
            descriptor, shown = stack.enter_context(_opened_rows(args.rows, "rows", progress))
            output = Path(stack.enter_context(tempfile.TemporaryDirectory())) / "workbook.xlsx" if to_stdout else None
            target = output if output is not None else Path(args.output)
            settings = WorkbookSettings(args.scenario, args.site, args.period, params, word_sheet)
            result = _export(args, descriptor, shown, target, settings, progress)
            progress.close()
            if output is not None:
                _write_to_stdout(output)
            else:
                print(result.path)
                sys.stdout.flush()
    finally:
        progress.close()
    return 0


def add_parser(commands: Any) -> None:
    """Register ``export`` on the top-level sub-command set."""
    export = commands.add_parser(
        "export",
        help="export research rows (JSON) to an XLSX workbook",
        description="Export the rows of a SellerSprite research call to a styled XLSX workbook.",
    )
    export.add_argument(
        "rows", metavar="ROWS.json", help="rows: a JSON list, or an object with data.items or data; - reads stdin"
    )
    export.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT.xlsx",
        help="workbook to write; - writes it to stdout (never to a terminal)",
    )
    export.add_argument("--scenario", required=True, help="research scenario, e.g. keyword-miner, product-research")
    export.add_argument("--site", default="US", help="marketplace site code (default: US)")
    export.add_argument("--period", default="30d", help="period code of the research call (default: 30d)")
    export.add_argument(
        "--params", metavar="JSON", help='request parameters as a JSON object, e.g. {"keyword": "lamp"}'
    )
    export.add_argument(
        "--words", dest="word_sheet", metavar="WORDS.json", help='word statistics for the "Unique Words" sheet'
    )
    export.add_argument(
        "--engine",
        choices=["native", "openpyxl"],
        default="native",
        help="workbook writer: native (default, written directly from C++) or openpyxl",
    )
    export.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    export.set_defaults(run=run)
