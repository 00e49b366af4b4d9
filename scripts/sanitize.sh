#!/usr/bin/env bash
# Builds the three modules with AddressSanitizer and UndefinedBehaviorSanitizer into a
# separate virtual environment and runs the whole test suite under them. Any sanitizer report
# aborts the process it happens in, so the run fails.
#   scripts/sanitize.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

venv=build/asan-venv
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet '.[test]' -Ccmake.define.TARVIK_SANITIZE=ON -Cbuild-dir=build/asan

# The interpreter itself is not instrumented: the runtime must be loaded first. Leak detection
# is off because the interpreter keeps its own allocations at exit; the soak tests watch our
# reference handling instead. PYTHONMALLOC=malloc lets ASan see every object allocation.
# libstdc++ is preloaded too, so ASan's interceptor of C++ throws finds the real __cxa_throw.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
export TARVIK_SANITIZED=1
exec "$venv/bin/python" -m pytest -p no:cacheprovider "$@"
