"""100,000 mixed captures in a fresh process leave its memory flat (bench/netcapture/memory_soak.py)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

SOAK = Path(__file__).resolve().parents[2] / "bench" / "netcapture" / "memory_soak.py"


@pytest.mark.slow
def test_memory_stays_flat_over_100000_mixed_captures():
    command = [sys.executable, str(SOAK), "--captures", "100000"]
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        # The sanitizer keeps freed memory in quarantine: judge by live blocks and objects only.
        command += ["--max-rss-growth-kib", str(1 << 20)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "memory flat" in done.stdout
