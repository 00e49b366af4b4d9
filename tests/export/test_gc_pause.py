"""The openpyxl engine pauses the collector's automatic runs while it builds its workbook; the
native engine leaves the collector alone. The caller's setting comes back exactly, and whatever
someone else set meanwhile stands."""

from __future__ import annotations

import gc
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from tarvik.seller_sprite.export.columns import ExportColumn

PAUSED = 0x7FFFFFFF


@pytest.fixture
def collector() -> Iterator[None]:
    """Puts the collector's switch and thresholds back after the test."""
    enabled, threshold = gc.isenabled(), gc.get_threshold()
    yield
    gc.set_threshold(*threshold)
    (gc.enable if enabled else gc.disable)()


def during_export(xlsx: Any, monkeypatch: pytest.MonkeyPatch, action: Callable[[], None]) -> None:
    """Runs `action` in the middle of each export (when it asks for its columns)."""
    column = ExportColumn("t", "a", None, "divide10")

    def columns_for_scenario(scenario: str, site: str) -> list[ExportColumn]:
        action()
        return [column]

    monkeypatch.setattr(xlsx, "columns_for_scenario", columns_for_scenario)


def export(xlsx: Any, tmp_path: Path, engine: str, value: Any = 1) -> None:
    xlsx.export_rows_to_xlsx(rows=[{"a": value}], output_path=tmp_path / "a.xlsx", scenario="x", engine=engine)


@pytest.mark.parametrize("engine", ["openpyxl", "native"])
@pytest.mark.parametrize("enabled", [True, False])
def test_the_callers_setting_comes_back_exactly(xlsx, tmp_path, monkeypatch, collector, engine, enabled):
    seen = []
    during_export(xlsx, monkeypatch, lambda: seen.append((gc.isenabled(), gc.get_threshold())))
    gc.set_threshold(555, 7, 3)
    (gc.enable if enabled else gc.disable)()
    export(xlsx, tmp_path, engine)
    with pytest.raises(ValueError):
        export(xlsx, tmp_path, engine, "not a number")
    assert (gc.isenabled(), gc.get_threshold()) == (enabled, (555, 7, 3))
    during = (enabled, (PAUSED, 7, 3) if engine == "openpyxl" else (555, 7, 3))
    assert seen == [during, during]


def in_another_thread(change: Callable[[], Any]) -> Callable[[], None]:
    def run() -> None:
        thread = threading.Thread(target=change)
        thread.start()
        thread.join()

    return run


@pytest.mark.parametrize("engine", ["openpyxl", "native"])
@pytest.mark.parametrize(
    "before, change, after",
    [
        ((True, (700, 10, 10)), gc.disable, (False, (700, 10, 10))),
        ((False, (700, 10, 10)), gc.enable, (True, (700, 10, 10))),
        ((True, (700, 10, 10)), lambda: gc.set_threshold(500, 5, 5), (True, (500, 5, 5))),
        ((True, (700, 10, 10)), lambda: gc.set_threshold(0), (True, (0, 10, 10))),
    ],
    ids=["disabled", "enabled", "thresholds set", "threshold zero"],
)
def test_a_change_made_meanwhile_by_another_thread_stands(
    xlsx, tmp_path, monkeypatch, collector, engine, before, change, after
):
    enabled, threshold = before
    gc.set_threshold(*threshold)
    (gc.enable if enabled else gc.disable)()
    during_export(xlsx, monkeypatch, in_another_thread(change))
    export(xlsx, tmp_path, engine)
    assert (gc.isenabled(), gc.get_threshold()) == after


def test_an_export_inside_another_keeps_the_outer_pause_and_the_callers_setting(xlsx, tmp_path, monkeypatch, collector):
    gc.set_threshold(600, 9, 9)
    seen = []

    def inner_export() -> None:
        if not seen:
            seen.append(gc.get_threshold())
            export(xlsx, tmp_path / "inner", "openpyxl")
            seen.append(gc.get_threshold())

    during_export(xlsx, monkeypatch, inner_export)
    (tmp_path / "inner").mkdir()
    export(xlsx, tmp_path, "openpyxl")
    assert seen == [(PAUSED, 9, 9), (PAUSED, 9, 9)]
    assert gc.get_threshold() == (600, 9, 9)
