#!/usr/bin/env bash
# A long fuzz campaign: the fuzz tests (everything under tests/fuzz, and any test marked `fuzz`)
# on the AddressSanitizer + UndefinedBehaviorSanitizer build of scripts/sanitize.sh, each running
# TARVIK_FUZZ_SCALE times the cases of its short budget, with no per-test time limit. Hypothesis
# prints how many cases each test ran.
#   scripts/fuzz.sh [pytest arguments]
#   TARVIK_FUZZ_SCALE=200 scripts/fuzz.sh -k token
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/sanitizer-env.sh
source scripts/sanitizer-env.sh
export TARVIK_FUZZ_SCALE=${TARVIK_FUZZ_SCALE:-50}
echo "fuzz campaign at TARVIK_FUZZ_SCALE=$TARVIK_FUZZ_SCALE"
status=0
"$sanitized_python" -m pytest -p no:cacheprovider -m fuzz --timeout=0 --hypothesis-show-statistics tests "$@" || status=$?
if [ "$status" -eq 5 ]; then
  echo "error: no fuzz test was collected" >&2
fi
exit "$status"
