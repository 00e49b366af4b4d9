"""The one road from rows to a workbook that `tarvik export` and the MCP server's `export_xlsx`
both take: the native engine unless asked otherwise, the rows given as a list or streamed from a
JSON file, and the errors that mean "these rows cannot be exported"."""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

from tarvik.seller_sprite.domain.models import SellerSpriteExportResult

Source = int | str | bytes | os.PathLike[str] | os.PathLike[bytes]


def rows_errors() -> tuple[type[Exception], ...]:
    """What an export raises for rows no workbook can hold: a value no cell can hold, a text with
    control characters (openpyxl's own error, when it is installed), a column table or a transform
    given the wrong kind of value."""
    try:
        from openpyxl.utils.exceptions import IllegalCharacterError  # type: ignore[import-untyped]
    except ImportError:
        return (ValueError, TypeError, OverflowError, KeyError)
    return (ValueError, TypeError, OverflowError, KeyError, IllegalCharacterError)


@dataclass(frozen=True)
class WorkbookSettings:
    """What a workbook is written as, beside its rows: the main sheet's scenario, site, period and
    research parameters, and the rows of the word sheet."""

    scenario: str
    site: str = "US"
    period: str = "30d"
    params: dict[str, Any] | None = None
    word_sheet: list[dict[str, Any]] | None = None

    def export_keywords(self) -> dict[str, Any]:
        """The keywords the export module's entry points take for these settings."""
        return dict(
            scenario=self.scenario,
            site=self.site,
            period=self.period,
            params=self.params,
            high_frequency_rows=self.word_sheet,
        )


def export_workbook(
    *,
    output_path: Path,
    settings: WorkbookSettings,
    rows: list[dict[str, Any]] | None = None,
    source: Source | None = None,
    rows_path: str | None = None,
    engine: Literal["openpyxl", "native"] = "native",
    progress: Callable[[int, int], object] | None = None,
) -> SellerSpriteExportResult:
    """Writes the rows (a list, or the JSON file `source`, found at `rows_path` in it) as one
    workbook. The native engine streams a file row by row; the openpyxl engine reads it first.
    Every road writes the same book for the same rows."""
    from tarvik.seller_sprite.export import xlsx

    if (rows is None) == (source is None):
        raise TypeError("export_workbook() takes rows or a source, not both or neither")
    common = settings.export_keywords()
    if source is not None:
        if engine == "native":
            return xlsx._export_row_stream(
                source=source, rows_path=rows_path, progress=progress, output_path=output_path, **common
            )
        rows = xlsx._read_json_rows(source, rows_path=rows_path)
    assert rows is not None
    return xlsx.export_rows_to_xlsx(rows=rows, engine=engine, output_path=output_path, **common)
