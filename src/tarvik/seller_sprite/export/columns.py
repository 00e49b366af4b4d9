"""Column definitions of the research export (filled in with the export)."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class ExportColumn:
    title: str
    source: str | None
    fallback: str | None = None
    transform: str | None = None


def columns_for_scenario(scenario: str, site: str) -> list[ExportColumn]:
    return []


def currency_label(site: str) -> str:
    return "$"
