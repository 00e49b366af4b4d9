"""``python -m tarvik``: the command line."""

import sys

from tarvik.cli import main

sys.exit(main())
