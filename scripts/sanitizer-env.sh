# Sourced by scripts/sanitize.sh and scripts/fuzz.sh (from the project root): builds the three
# modules with AddressSanitizer and UndefinedBehaviorSanitizer into their own virtual environment
# (build/asan-venv, build directory build/asan) and exports what a run under the sanitizers needs.
# Afterwards "$sanitized_python" is that environment's interpreter.
#   TARVIK_SANITIZE_PYTHON  the interpreter to build for (default python3)
#   TARVIK_WERROR           ON/OFF: warnings as errors (default ON under CI, else OFF)

sanitize_base_python=${TARVIK_SANITIZE_PYTHON:-python3}
sanitize_venv=build/asan-venv
sanitize_werror=${TARVIK_WERROR:-$([ -n "${CI:-}" ] && echo ON || echo OFF)}
sanitized_python=$sanitize_venv/bin/python

# A venv made from another interpreter (or another version) is made anew, build directory too.
sanitize_want=$("$sanitize_base_python" -c 'import sys; print(sys.version)')
if [ ! -x "$sanitized_python" ] || [ "$("$sanitized_python" -c 'import sys; print(sys.version)' 2>/dev/null)" != "$sanitize_want" ]; then
  rm -rf "$sanitize_venv" build/asan
  "$sanitize_base_python" -m venv "$sanitize_venv"
fi
"$sanitized_python" -m pip install --quiet --upgrade pip
"$sanitized_python" -m pip install --quiet '.[test]' -Cbuild-dir=build/asan \
  -Ccmake.define.TARVIK_SANITIZE=ON -Ccmake.define.TARVIK_WERROR="$sanitize_werror"

# The interpreter itself is not instrumented: the runtime must be loaded first. Leak detection
# is off because the interpreter keeps its own allocations at exit; the soak tests watch our
# reference handling instead. PYTHONMALLOC=malloc lets ASan see every object allocation.
# libstdc++ is preloaded too, so ASan's interceptor of C++ throws finds the real __cxa_throw.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export LD_PRELOAD
# greenlet switches by copying stacks: its copying functions read and write the red zones of live
# frames, which scripts/asan-suppressions.txt names (reports from an interceptor called inside them
# only); the tests that switch greenlets clear the stack's shadow after each switch
# (tests/support/stack_shadow.py). Stack-use-after-return stays off: its fake frames would be freed
# under a greenlet that is paused.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=0:suppressions=$PWD/scripts/asan-suppressions.txt"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
export TARVIK_SANITIZED=1
