"""Suite-wide collection rules."""

from pathlib import Path

import pytest

FUZZ_DIR = Path(__file__).parent / "fuzz"


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    # Everything under tests/fuzz is a fuzz test, marked or not, so `-m fuzz` (scripts/fuzz.sh)
    # and `-m 'not fuzz'` select it by folder as well as by marker.
    for item in items:
        if FUZZ_DIR in item.path.parents:
            item.add_marker(pytest.mark.fuzz)
