"""Errors of reading export rows straight from a JSON file."""

from __future__ import annotations


class RowsShapeError(ValueError):
    """The JSON document is well formed but holds no list of row objects: no list where the rows
    belong (the document itself, ``data.items`` or ``data``), or an element that is not an
    object. The text says which, with the element's position in the file."""
