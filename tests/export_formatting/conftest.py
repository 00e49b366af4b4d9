"""Shared helpers of the lookup-table, marketplace and list formatting tests."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import pytest

from tarvik.seller_sprite.export import xlsx


def apply(value: Any, name: str, row: dict[str, Any] | None = None, site: str = "US") -> Any:
    """One cell through the module's dispatcher, as an export does it."""
    return xlsx._apply_transform(value, name, {} if row is None else row, site=site)


def outcome(function: Callable[..., Any], *args: Any, **kwargs: Any) -> tuple[str, Any]:
    """("ok", result) or ("error", exception type): lets results and failures be compared."""
    try:
        return ("ok", function(*args, **kwargs))
    except Exception as error:  # noqa: BLE001 - the error kind itself is what is compared
        return ("error", type(error))


def same_value(left: Any, right: Any) -> bool:
    """Equal values of the same kinds, nan equal to nan, at any depth."""
    if type(left) is not type(right):
        return False
    if isinstance(left, float):
        return (math.isnan(left) and math.isnan(right)) or left == right
    if isinstance(left, list):
        return len(left) == len(right) and all(same_value(a, b) for a, b in zip(left, right, strict=True))
    if isinstance(left, dict):
        return list(left) == list(right) and all(same_value(left[k], right[k]) for k in left)
    return bool(left == right)


def same_outcome(left: tuple[str, Any], right: tuple[str, Any]) -> bool:
    return left[0] == right[0] and (left[1] is right[1] if left[0] == "error" else same_value(left[1], right[1]))


@pytest.fixture
def module() -> Any:
    return xlsx
