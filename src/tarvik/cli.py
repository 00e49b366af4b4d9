"""The ``tarvik`` command line: the parser built from the command modules, and ``main``.

    tarvik export ROWS.json -o OUT.xlsx --scenario keyword-miner [--site US] [--period 30d]
                  [--params JSON] [--words WORDS.json] [--engine {native,openpyxl}] [--quiet]
    tarvik auth {login,status,refresh,logout} ...
    tarvik mcp [--transport stdio|http] [--host 127.0.0.1] [--port 8000] [--allow-remote]

Each command lives in its own module of ``tarvik.commands``; what they share (errors, exit
statuses, one-line messages, output handling) in ``tarvik.commands.common``. Bad input is one line
on stderr with exit status 2, a backend or disk failure one line with status 1.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import Any, NoReturn

from tarvik import __version__
from tarvik.commands import auth, export, mcp
from tarvik.commands.common import EXIT_BAD_INPUT, EXIT_BROKEN_PIPE, one_line, run_command, silence_stdout


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line (``tarvik auth: error: ...``), exit status 2; help and version
    output that cannot be written raise like any other output."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: error: {one_line(message)} (see {self.prog} --help)\n")

    def _print_message(self, message: str, file: Any = None) -> None:
        # argparse drops write errors here; a closed standard output must reach main() instead, so
        # that --help and --version stop on a broken pipe the way every command does.
        stream = file or sys.stderr
        if message and stream is not None:
            stream.write(message)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="tarvik", description="SellerSprite research tools.")
    parser.add_argument("--version", action="version", version=f"tarvik {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in (export, auth, mcp):
        command.add_parser(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run one command; its exit status. A closed standard output (``tarvik ... | head -1``) ends
    the command quietly, as it ends the standard tools."""
    try:
        try:
            args = build_parser().parse_args(argv)
            name = " ".join(part for part in ("tarvik", args.command, getattr(args, "auth_command", None)) if part)
            return run_command(name, lambda: args.run(args))
        finally:
            # Written out here, inside the handler below, rather than at interpreter exit.
            if sys.stdout is not None:
                sys.stdout.flush()
    except BrokenPipeError:
        silence_stdout()
        return EXIT_BROKEN_PIPE
