#!/usr/bin/env bash
# Builds the three modules with AddressSanitizer and UndefinedBehaviorSanitizer into a
# separate virtual environment and runs the whole test suite under them, the fuzz tests at
# their short budget included. Any sanitizer report aborts the process it happens in, so the
# run fails.
#   scripts/sanitize.sh [pytest arguments]
# TARVIK_SANITIZE_PYTHON picks the interpreter (default python3); TARVIK_WERROR=ON builds with
# warnings as errors (the default under CI).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/sanitizer-env.sh
source scripts/sanitizer-env.sh
exec "$sanitized_python" -m pytest -p no:cacheprovider "$@"
