#!/usr/bin/env bash
# Sets up a fresh machine and runs every check:
#   1. system packages (Chromium for the recorder's browser test, clang tools for the C++ checks,
#      zlib for the export's native engine, LibreOffice to read its workbooks back);
#   2. an sdist, and a wheel built from it from scratch;
#   3. a new virtual environment with that wheel and its test and lint extras;
#   4. static checks (ruff, clang-format, clang-tidy, mypy, stubtest);
#   5. the whole test suite against the installed wheel;
#   6. the whole test suite again with AddressSanitizer + UndefinedBehaviorSanitizer builds.
# Extra arguments go to both pytest runs.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
missing=()
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
command -v clang-format >/dev/null 2>&1 || missing+=(clang-format)
command -v clang-tidy >/dev/null 2>&1 || missing+=(clang-tidy)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
command -v soffice >/dev/null 2>&1 || missing+=(libreoffice-calc)
dpkg-query -W -f='${Status}' zlib1g-dev 2>/dev/null | grep -q "ok installed" || missing+=(zlib1g-dev)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_if_needed apt-get update
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

python3 -m pip install --quiet --upgrade pip build

rm -rf dist
python3 -m build --sdist --outdir dist .
python3 -m pip wheel --no-deps --wheel-dir dist dist/tarvik-*.tar.gz

venv=build/test-venv
rm -rf "$venv"
python3 -m venv "$venv"
wheel=$(ls dist/tarvik-*.whl)
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet "${wheel}[test,lint]"

PYTHON="$venv/bin/python" ./scripts/lint.sh

export CI="${CI:-1}"
"$venv/bin/python" -m pytest -p no:cacheprovider "$@"

./scripts/sanitize.sh "$@"
