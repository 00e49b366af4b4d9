"""The ``tarvik`` command line.

    tarvik export ROWS.json -o OUT.xlsx --scenario keyword-miner [--site US] [--period 30d]
                  [--params JSON] [--words WORDS.json] [--engine {native,openpyxl}] [--quiet]
    tarvik auth {login,status,refresh,logout} ...
    tarvik mcp [--transport stdio|http] [--host 127.0.0.1] [--port 8000] [--allow-remote]

Bad input (a missing or unreadable file, invalid JSON, rows of the wrong shape, an output that
cannot be written) is reported as one line on stderr with exit status 2; the ``auth`` and ``mcp``
commands report their failures the same way, with status 1 for a backend failure.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import signal
import stat
import sys
import tempfile
import time
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import IO, Any, NoReturn

from tarvik import __version__

EXIT_FAILURE = 1
EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as a shell reports a command ended by Ctrl-C
EXIT_BROKEN_PIPE = 141  # 128 + SIGPIPE, as a shell reports a standard tool whose reader went away


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line (``tarvik auth: error: ...``), exit status 2; help and version
    output that cannot be written raise like any other output."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: error: {' '.join(message.split())} (see {self.prog} --help)\n")

    def _print_message(self, message: str, file: Any = None) -> None:
        # argparse drops write errors here; a closed standard output must reach main() instead, so
        # that --help and --version stop on a broken pipe the way every command does.
        stream = file or sys.stderr
        if message and stream is not None:
            stream.write(message)


class InputError(Exception):
    """Input the command cannot work with; its text is the whole message shown."""


def _params_of(text: str | None) -> dict[str, Any] | None:
    if text is None:
        return None
    try:
        params = json.loads(text)
    except json.JSONDecodeError as error:
        raise InputError(f"--params is not valid JSON: {error}") from None
    if not isinstance(params, dict):
        raise InputError("--params must be a JSON object")
    return params


STDIO = "-"
_SPOOL_CHUNK = 1 << 20


class _Progress:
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
def _opened_rows(name: str, what: str, progress: _Progress) -> Iterator[tuple[int, str]]:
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
        raise InputError(f"{what} file not found: {path}") from None
    except OSError as error:
        raise InputError(f"cannot read {what} file {path}: {error.strerror or error}") from None
    with file, _spooled_if_needed(file, what, str(path), progress) as descriptor:
        yield descriptor, str(path)


@contextlib.contextmanager
def _spooled_if_needed(source: IO[bytes], what: str, shown: str, progress: _Progress) -> Iterator[int]:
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
            raise InputError(f"cannot read {what} from {shown}: {error.strerror or error}") from None
        yield spool.fileno()


@contextlib.contextmanager
def _reading_errors(what: str, shown: str, only_reading: bool) -> Iterator[None]:
    """Faults of a rows or words file as one-line errors naming it. When the block does nothing
    but read, any ValueError is the file's (an integer past the host's digit limit)."""
    from tarvik.seller_sprite.export.row_stream import RowsShapeError

    try:
        yield
    except json.JSONDecodeError as error:
        raise InputError(f"{what} file {shown} is not valid JSON: {error}") from None
    except (RowsShapeError, RecursionError) as error:
        raise InputError(f"{what} file {shown}: {error}") from None
    except ValueError as error:
        if not only_reading:
            raise
        raise InputError(f"{what} file {shown}: {error}") from None


def _read_words(name: str, progress: _Progress) -> list[dict[str, Any]]:
    from tarvik.seller_sprite.export import xlsx

    with _opened_rows(name, "words", progress) as (descriptor, shown), _reading_errors("words", shown, True):
        return xlsx._read_json_rows(descriptor)


def _write_to_stdout(workbook: Path) -> None:
    sys.stdout.flush()
    with workbook.open("rb") as source:
        shutil.copyfileobj(source, sys.stdout.buffer, _SPOOL_CHUNK)
    sys.stdout.buffer.flush()


def _stop_on_closed_output() -> int:
    """What standard tools do when their reader has gone: stop quietly. Standard output is
    pointed at /dev/null so that nothing more is written to the closed pipe at exit."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return 128 + signal.SIGPIPE


def _export(args: argparse.Namespace) -> int:
    from tarvik.seller_sprite.domain.exceptions import SellerSpriteConfigError
    from tarvik.seller_sprite.export.roads import export_workbook, rows_errors

    to_stdout = args.output == STDIO
    if to_stdout and sys.stdout.isatty():
        raise InputError("the workbook is not written to a terminal: give -o FILE, or pipe the output")
    if args.rows == STDIO and args.words == STDIO:
        raise InputError("the rows and the words cannot both be read from standard input")
    params = _params_of(args.params)
    progress = _Progress(enabled=not args.quiet and sys.stderr.isatty())
    try:
        words = _read_words(args.words, progress) if args.words is not None else None
        with contextlib.ExitStack() as stack:
            descriptor, shown = stack.enter_context(_opened_rows(args.rows, "rows", progress))
            output = Path(stack.enter_context(tempfile.TemporaryDirectory())) / "workbook.xlsx" if to_stdout else None
            target = output if output is not None else Path(args.output)
            arguments: dict[str, Any] = dict(
                output_path=target,
                scenario=args.scenario,
                site=args.site,
                period=args.period,
                params=params,
                words=words,
            )
            try:
                with _reading_errors("rows", shown, only_reading=False):
                    result = export_workbook(source=descriptor, engine=args.engine, progress=progress.rows, **arguments)
            except OSError as error:
                written = "standard output" if to_stdout else target
                raise InputError(f"cannot write {written}: {error.strerror or error}") from None
            except rows_errors() as error:
                raise InputError(f"rows of {shown} cannot be exported: {error}") from None
            except SellerSpriteConfigError as error:
                raise InputError(str(error)) from None
            progress.close()
            if output is not None:
                _write_to_stdout(output)
            else:
                print(result.path)
                sys.stdout.flush()
    except BrokenPipeError:
        return _stop_on_closed_output()
    finally:
        progress.close()
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="tarvik", description="SellerSprite research tools.")
    parser.add_argument("--version", action="version", version=f"tarvik {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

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
    export.add_argument("--words", metavar="WORDS.json", help='word statistics for the "Unique Words" sheet')
    export.add_argument(
        "--engine",
        choices=["native", "openpyxl"],
        default="native",
        help="workbook writer: native (default, written directly from C++) or openpyxl",
    )
    export.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    export.set_defaults(run=_export)

    from tarvik.auth.cli import add_parser as add_auth_parser
    from tarvik.mcp.cli import add_parser as add_mcp_parser

    add_auth_parser(commands)
    add_mcp_parser(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run one command; its exit status. A closed standard output (``tarvik ... | head -1``) ends
    the command quietly, as it ends the standard tools."""
    try:
        try:
            return _dispatch(argv)
        finally:
            # Written out here, inside the handler below, rather than at interpreter exit.
            if sys.stdout is not None:
                sys.stdout.flush()
    except BrokenPipeError:
        _discard_output()
        return EXIT_BROKEN_PIPE


def _dispatch(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    from tarvik.auth.cli import CommandError, one_line

    name = " ".join(part for part in ("tarvik", args.command, getattr(args, "auth_command", None)) if part)
    try:
        return int(args.run(args))
    except InputError as error:
        print(f"{name}: error: {one_line(error)}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except CommandError as error:
        print(f"{name}: error: {one_line(error)}", file=sys.stderr)
        return error.status
    except KeyboardInterrupt:
        print(f"{name}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        raise
    except Exception as error:  # a failure no command foresaw: still one line, never a traceback
        print(f"{name}: error: {one_line(f'{type(error).__name__}: {error}')}", file=sys.stderr)
        return EXIT_FAILURE


def _discard_output() -> None:
    """Point standard output at /dev/null so that nothing more is written to the closed pipe (the
    flush at interpreter exit would otherwise report the broken pipe)."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):  # stdout is no file descriptor
        pass
