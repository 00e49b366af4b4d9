"""How many cases each fuzz test runs.

The short budget runs with the test suite (and under the sanitizers in CI); a long campaign
multiplies it: `TARVIK_FUZZ_SCALE=100 scripts/fuzz.sh`.
"""

from __future__ import annotations

import os

from hypothesis import HealthCheck, settings

SCALE = max(1, int(os.environ.get("TARVIK_FUZZ_SCALE", "1")))


def fuzz_settings(examples: int, **overrides: object) -> settings:
    """Hypothesis settings for a fuzz test: `examples` cases at scale 1, no deadline."""
    return settings(
        max_examples=examples * SCALE,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
        database=None,
        **overrides,  # type: ignore[arg-type]
    )
