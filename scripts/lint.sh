#!/usr/bin/env bash
# Static checks: ruff (Python), clang-format (check mode) and clang-tidy (C++), mypy over the
# package and the tests, and stubtest of the extension modules' stubs against the built modules.
#   PYTHON=path/to/python scripts/lint.sh   (a Python with the package and its lint extra installed)
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}

"$python" -m ruff check src tests bench
"$python" -m ruff format --check src tests bench

mapfile -t cpp_files < <(find cpp -name '*.cpp' -o -name '*.hpp' | sort)
clang-format --dry-run --Werror "${cpp_files[@]}"

build=build/tidy
cmake -S . -B "$build" -G Ninja -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
mapfile -t sources < <(find cpp -name '*.cpp' | sort)
clang-tidy --quiet -p "$build" "${sources[@]}"

"$python" -m mypy src tests
"$python" -m mypy.stubtest tarvik.auth.core.jwtkeeper tarvik.seller_sprite.export.xlsx \
  tarvik.seller_sprite_legacy.scraping.netcapture
