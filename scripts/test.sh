#!/usr/bin/env bash
# Sets up a fresh machine and runs the whole test suite: system packages (Chromium for the
# recorder's browser test), the package with its test extra, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
if ! command -v chromium >/dev/null 2>&1; then
  sudo_if_needed apt-get update
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium
fi

python3 -m pip install --upgrade pip >/dev/null
python3 -m pip install '.[test]'
# Run from outside the source tree so the installed package (with its built modules) is imported.
python3 -m pytest -p no:cacheprovider "$@"
