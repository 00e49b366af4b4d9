"""Fixtures of the command tests: a recording backend on 127.0.0.1 and a TARVIK_HOME for it."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

import pytest

from tests.support.tool_backend import Backend, configure_home


@pytest.fixture
def backend() -> Iterator[Backend]:
    served = Backend()
    yield served
    served.close()


@pytest.fixture
def home(tmp_path: Path, backend: Backend) -> Path:
    path = tmp_path / "home"
    configure_home(path, backend)
    return path
