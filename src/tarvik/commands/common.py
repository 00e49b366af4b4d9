"""What every command shares: its errors, exit statuses, one-line messages and output handling."""

from __future__ import annotations

import os
import sys
import unicodedata
from collections.abc import Callable

# A message longer than this is cut: a cell value or a backend's answer can be any size.
MAX_MESSAGE_CHARS = 400
_ELLIPSIS = "…"
# Characters a terminal may act on: C0 and C1 controls, DEL, and the invisible format characters
# (bidirectional overrides, zero-width joiners) that make shown text differ from what it says.
_ESCAPED_CATEGORIES = frozenset({"Cc", "Cf", "Cs"})


def _escaped(char: str) -> str:
    if unicodedata.category(char) not in _ESCAPED_CATEGORIES:
        return char
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


def one_line(text: object, limit: int = MAX_MESSAGE_CHARS) -> str:
    """``text`` as one safe line: white space runs collapsed to one space, every other control or
    format character escaped (``\\x1b``), and cut to ``limit`` characters with an ellipsis."""
    collapsed = " ".join(str(text).split())
    line = "".join(map(_escaped, collapsed))
    return line if len(line) <= limit else line[: limit - 1] + _ELLIPSIS


def error_line(error: BaseException) -> str:
    """``error`` as one line, after where it happened when the error says so in its notes (the
    exporter adds "row 3, field "price"")."""
    notes = [note for note in getattr(error, "__notes__", ()) if isinstance(note, str)]
    text = str(error) or type(error).__name__
    return one_line(f"{'; '.join(notes)}: {text}" if notes else text)


EXIT_FAILURE = 1  # a backend or disk failure; also `auth status` without a usable login
EXIT_BAD_INPUT = 2  # bad input, configuration or usage
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as a shell reports a command ended by Ctrl-C
EXIT_BROKEN_PIPE = 141  # 128 + SIGPIPE, as a shell reports a standard tool whose reader went away


class CommandError(Exception):
    """A failure of a command: its text is the whole message shown, ``status`` the exit status."""

    def __init__(self, message: str, status: int = EXIT_BAD_INPUT) -> None:
        super().__init__(message)
        self.status = status


def os_error_text(error: OSError, *, with_filename: bool = False) -> str:
    """What went wrong with a file, without the errno prefix; the file's name after it when asked."""
    where = f": {error.filename}" if with_filename and error.filename else ""
    return f"{error.strerror or error}{where}"


def run_command(name: str, run: Callable[[], int]) -> int:
    """Run a command named ``name`` (``tarvik auth login``); its exit status. Every failure is one
    line on stderr; a closed standard output (BrokenPipeError) is left to the caller."""
    try:
        return int(run())
    except CommandError as error:
        print(f"{name}: error: {error_line(error)}", file=sys.stderr)
        return error.status
    except KeyboardInterrupt:
        print(f"{name}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        raise
    except Exception as error:  # a failure no command foresaw: still one line, never a traceback
        print(f"{name}: error: {one_line(f'{type(error).__name__}: {error}')}", file=sys.stderr)
        return EXIT_FAILURE


def silence_stdout() -> None:
    """Point standard output at /dev/null, so that nothing more is written to a pipe whose reader
    has gone (the flush at interpreter exit would otherwise report the broken pipe)."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):  # stdout is no file descriptor
        pass
