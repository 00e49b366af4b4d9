#!/usr/bin/env bash
# Development build: compiles the named modules (default: all) and places them inside
# src/tarvik, so `PYTHONPATH=src python -m pytest` runs against the fresh build.
#   scripts/dev-build.sh            # all modules
#   scripts/dev-build.sh xlsx       # one module
# TARVIK_BUILD_DIR picks the build directory (one per concurrent builder).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${TARVIK_BUILD_DIR:-build/dev}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DTARVIK_INPLACE=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build "$dir" --target "$@"
else
  cmake --build "$dir"
fi
