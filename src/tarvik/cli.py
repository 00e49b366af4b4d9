"""The ``tarvik`` command line.

    tarvik export ROWS.json -o OUT.xlsx --scenario keyword-miner [--site US] [--period 30d]
                  [--params JSON] [--words WORDS.json] [--engine {native,openpyxl}]
    tarvik auth {login,status,refresh,logout} ...
    tarvik mcp [--transport stdio|http] [--host 127.0.0.1] [--port 8000] [--allow-remote]

Bad input (a missing or unreadable file, invalid JSON, rows of the wrong shape, an output that
cannot be written) is reported as one line on stderr with exit status 2; the ``auth`` and ``mcp``
commands report their failures the same way, with status 1 for a backend failure.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NoReturn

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


def _read_json(path: Path, what: str) -> Any:
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise InputError(f"{what} file not found: {path}") from None
    except (OSError, UnicodeDecodeError) as error:
        raise InputError(f"cannot read {what} file {path}: {error}") from None
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise InputError(f"{what} file {path} is not valid JSON: {error}") from None


def _rows_of(document: Any, path: Path, what: str) -> list[dict[str, Any]]:
    """The rows of a research response: a list of rows, or an object whose ``data.items`` or
    ``data`` holds them."""
    rows = document
    if isinstance(document, dict):
        data = document.get("data")
        rows = data.get("items") if isinstance(data, dict) else data
    if not isinstance(rows, list):
        raise InputError(f"{what} file {path} holds no list of rows (expected a list, or data.items / data)")
    for index, row in enumerate(rows):
        if not isinstance(row, dict):
            raise InputError(f"{what} file {path}: item {index} is a {type(row).__name__}, not an object")
    return rows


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


def _illegal_character_error() -> type[Exception]:
    """The error both engines raise for control characters in a text (openpyxl's, when installed)."""
    try:
        from openpyxl.utils.exceptions import IllegalCharacterError  # type: ignore[import-untyped]
    except ImportError:
        return ValueError
    return IllegalCharacterError  # type: ignore[no-any-return]


def _export(args: argparse.Namespace) -> int:
    from tarvik.seller_sprite.domain.exceptions import SellerSpriteConfigError
    from tarvik.seller_sprite.export.xlsx import export_rows_to_xlsx

    rows_path = Path(args.rows)
    rows = _rows_of(_read_json(rows_path, "rows"), rows_path, "rows")
    words = None
    if args.words is not None:
        words_path = Path(args.words)
        words = _rows_of(_read_json(words_path, "words"), words_path, "words")
    params = _params_of(args.params)
    output = Path(args.output)
    try:
        result = export_rows_to_xlsx(
            rows=rows,
            output_path=output,
            scenario=args.scenario,
            site=args.site,
            period=args.period,
            params=params,
            high_frequency_rows=words,
            engine=args.engine,
        )
    except OSError as error:
        raise InputError(f"cannot write {output}: {error.strerror or error}") from None
    except (ValueError, TypeError, _illegal_character_error()) as error:
        raise InputError(f"rows of {rows_path} cannot be exported: {error}") from None
    except SellerSpriteConfigError as error:
        raise InputError(str(error)) from None
    print(result.path)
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
    export.add_argument("rows", metavar="ROWS.json", help="rows: a JSON list, or an object with data.items or data")
    export.add_argument("-o", "--output", required=True, metavar="OUT.xlsx", help="workbook to write")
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
