"""Suite-wide collection rules and fixtures."""

from pathlib import Path

import pytest

from tests.support.tool_backend import Backend, configure_home

FUZZ_DIR = Path(__file__).parent / "fuzz"


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    # Everything under tests/fuzz is a fuzz test, marked or not, so `-m fuzz` (scripts/fuzz.sh)
    # and `-m 'not fuzz'` select it by folder as well as by marker.
    for item in items:
        if FUZZ_DIR in item.path.parents:
            item.add_marker(pytest.mark.fuzz)


@pytest.fixture
def home(tmp_path: Path, backend: Backend) -> Path:
    """A TARVIK_HOME registering the systems of the suite's `backend` fixture."""
    path = tmp_path / "home"
    configure_home(path, backend)
    return path
