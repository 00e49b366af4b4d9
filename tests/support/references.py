"""Reference rules for the export's transforms, written with Python's own builtins."""

import json
from typing import Any

NO_RANK = "前3页无排名"
STOREFRONTS = [
    ("JAPAN", 6, "www.amazon.co.jp"),
    ("GERMANY", 4, "www.amazon.de"),
    ("UNITED_KINGDOM", 3, "www.amazon.co.uk"),
    ("CANADA", 7, "www.amazon.ca"),
    ("FRANCE", 5, "www.amazon.fr"),
    ("ITALY", 8, "www.amazon.it"),
    ("SPAIN", 9, "www.amazon.es"),
    ("INDIA", 10, "www.amazon.in"),
]


def blank(value: Any) -> bool:
    return value is None or value == ""


def ref_is_number(value: Any) -> bool:
    try:
        float(value)
    except (TypeError, ValueError):
        return False
    return True


def ref_cell_value(value: Any) -> Any:
    if value is True:
        return "是"
    if value is False:
        return "否"
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False)
    return value


def ref_get_value(row: Any, field: str) -> Any:
    if type(field) is not str:
        raise TypeError(field)
    current = row
    for part in field.split("."):
        if isinstance(current, dict):
            current = current.get(part)
        elif isinstance(current, list) and part and all("0" <= c <= "9" for c in part):
            index = int(part)
            current = current[index] if index < len(current) else None
        else:
            return None
    return current


def ref_percentage(value: Any) -> str:
    return "" if blank(value) else f"{float(value) * 100:.2f}%"


def ref_rank_position(value: Any) -> Any:
    if isinstance(value, dict):
        position = value.get("position")
        return NO_RANK if blank(position) else position
    return NO_RANK if blank(value) else value


class Marked(str):
    """A str subclass, as a __str__ may return."""


class Shown:
    """An object whose text form is a str subclass, as the host allows."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        return Marked(self.text)

    def __repr__(self) -> str:
        return f"Shown({self.text!r})"

    def __bool__(self) -> bool:  # a truth test that runs Python code
        return True
