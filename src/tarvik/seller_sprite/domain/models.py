"""Records the SellerSprite research commands hand back to their callers."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class SellerSpriteExportResult:
    """Where an exported workbook was written."""

    path: str
    filename: str
    url: str
