"""System registry: the tool's backend systems, by user-facing alias."""

from __future__ import annotations

import json
import os
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

from tarvik.auth.files import read_regular_file

REQUIRED_FIELDS = ("system_key", "url", "token_endpoint")

# The backend systems the tool talks to out of the box.
DEFAULT_SYSTEMS: tuple[dict[str, str], ...] = (
    {
        "alias": "erp",
        "system_key": "erp",
        "url": "https://erp.tarvik.internal",
        "token_endpoint": "/api/auth/token",
    },
    {
        "alias": "wms",
        "system_key": "wms",
        "url": "https://wms.tarvik.internal",
        "token_endpoint": "/api/auth/token",
    },
    {
        "alias": "bi",
        "system_key": "bi",
        "url": "https://bi.tarvik.internal",
        "token_endpoint": "/api/v1/auth/jwt",
    },
)


class UnknownSystemError(KeyError):
    """An alias that the registry does not know."""

    def __init__(self, alias: str, known: Iterable[str]) -> None:
        super().__init__(alias)
        self.alias = alias
        self.known = tuple(known)

    def __str__(self) -> str:
        known = ", ".join(self.known) or "无"
        return f"未知系统别名: {self.alias!r}（已注册: {known}）"


class RegistryFormatError(ValueError):
    """A registry definition that is not a list of system records."""


def _json_kind(value: Any) -> str:
    """The JSON name of a value's kind, for messages about a systems file."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, (list, tuple)):
        return "a list"
    return "an object" if isinstance(value, Mapping) else type(value).__name__


def _fields(record: Mapping[str, Any]) -> str:
    return "fields " + ", ".join(repr(name) for name in record) if record else "an empty object"


def _brief(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


def _keyed_record(alias: str, record: Any) -> dict[str, Any]:
    if not isinstance(record, Mapping):
        raise RegistryFormatError(f"system {alias!r} must be an object, not {_json_kind(record)}")
    return {"alias": alias, **dict(record)}


def _listed_record(index: int, record: Any) -> dict[str, Any]:
    if not isinstance(record, Mapping):
        raise RegistryFormatError(f"system record {index} must be an object, not {_json_kind(record)}")
    return dict(record)


class SystemRegistry:
    """Backend systems by alias, in registration order."""

    def __init__(self, systems: Mapping[str, Mapping[str, Any]] | Iterable[Mapping[str, Any]] = DEFAULT_SYSTEMS):
        self._systems: dict[str, dict[str, Any]] = {}
        if isinstance(systems, Mapping):
            items = [_keyed_record(alias, record) for alias, record in systems.items()]
        else:
            items = [_listed_record(index, record) for index, record in enumerate(systems)]
        for record in items:
            self._add(record)

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> SystemRegistry:
        """A registry read from a JSON file: a list of records or an object keyed by alias (or an
        object whose "systems" holds the list). Every shape error names the file."""
        path = Path(path)
        try:
            data = json.loads(read_regular_file(path))
        except (ValueError, RecursionError) as error:  # UnicodeDecodeError is a ValueError
            raise RegistryFormatError(f"systems file {path} is not valid JSON: {_brief(error)}") from None
        if isinstance(data, dict) and isinstance(data.get("systems"), list):
            data = data["systems"]
        if not isinstance(data, (list, dict)):
            raise RegistryFormatError(
                f"systems file {path} must hold a list of system records or an object keyed by alias, "
                f"not {_json_kind(data)}"
            )
        try:
            return cls(data)
        except RegistryFormatError as error:
            raise RegistryFormatError(f"systems file {path}: {error}") from None

    def _add(self, record: dict[str, Any]) -> None:
        alias = record.get("alias")
        if not isinstance(alias, str) or not alias:
            raise RegistryFormatError(f"a system record has no alias (a non-empty string): {_fields(record)}")
        for field in REQUIRED_FIELDS:
            if field not in record:
                raise RegistryFormatError(f"system {alias!r} has no {field!r}")
            if not isinstance(record[field], str):
                raise RegistryFormatError(
                    f"system {alias!r}: {field!r} must be a string, not {_json_kind(record[field])}"
                )
        if "/" in record["system_key"] or "\0" in record["system_key"]:
            raise RegistryFormatError(f"system {alias!r}: 'system_key' must not contain a path separator or NUL")
        self._systems[alias] = record

    def get(self, alias: str) -> dict[str, Any]:
        """The system record of ``alias``; :class:`UnknownSystemError` for an unknown alias."""
        try:
            return self._systems[alias]
        except KeyError:
            raise UnknownSystemError(alias, self._systems) from None

    def list_all(self) -> list[dict[str, Any]]:
        """All system records in registration order."""
        return list(self._systems.values())

    def __contains__(self, alias: object) -> bool:
        return alias in self._systems

    def __len__(self) -> int:
        return len(self._systems)
