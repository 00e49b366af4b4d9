"""What every command shares: its errors, exit statuses, one-line messages and output handling."""

from __future__ import annotations

import unicodedata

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
