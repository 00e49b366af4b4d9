"""System registry: the tool's backend systems, by user-facing alias."""

from __future__ import annotations

import json
import os
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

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


class SystemRegistry:
    """Backend systems by alias, in registration order."""

    def __init__(self, systems: Mapping[str, Mapping[str, Any]] | Iterable[Mapping[str, Any]] = DEFAULT_SYSTEMS):
        self._systems: dict[str, dict[str, Any]] = {}
        if isinstance(systems, Mapping):
            items = [{"alias": alias, **dict(record)} for alias, record in systems.items()]
        else:
            items = [dict(record) for record in systems]
        for record in items:
            self._add(record)

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> SystemRegistry:
        """A registry read from a JSON file: a list of records or an object keyed by alias."""
        path = Path(path)
        try:
            data = json.loads(path.read_text(encoding="utf-8"))
        except ValueError as error:
            raise RegistryFormatError(f"系统注册表不是有效的 JSON: {path} ({error})") from None
        if isinstance(data, dict) and isinstance(data.get("systems"), list):
            data = data["systems"]
        if not isinstance(data, (list, dict)):
            raise RegistryFormatError(f"系统注册表应为列表或对象: {path}")
        return cls(data)

    def _add(self, record: dict[str, Any]) -> None:
        alias = record.get("alias")
        if not isinstance(alias, str) or not alias:
            raise RegistryFormatError(f"系统记录缺少 alias: {record!r}")
        for field in REQUIRED_FIELDS:
            if not isinstance(record.get(field), str):
                raise RegistryFormatError(f"系统 {alias!r} 缺少字段 {field!r}")
        if "/" in record["system_key"] or "\0" in record["system_key"]:
            raise RegistryFormatError(f"系统 {alias!r} 的 system_key 不能包含路径分隔符")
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
