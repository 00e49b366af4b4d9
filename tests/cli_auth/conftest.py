"""Fixtures of the command tests: a recording backend on 127.0.0.1 (the suite-wide `home` registers it)."""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from tests.support.tool_backend import Backend


@pytest.fixture
def backend() -> Iterator[Backend]:
    served = Backend()
    yield served
    served.close()
