"""Where the package under test and the example inputs live."""

from pathlib import Path

import tarvik

# Where the package under test is installed (a wheel in a virtual environment, or src/ for a
# development build): the path a child interpreter imports it from.
SRC = Path(tarvik.__file__).resolve().parents[1]

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SCENARIOS = ["keyword-miner", "keyword-reverse", "product-research", "competitor-lookup", "market-research"]
