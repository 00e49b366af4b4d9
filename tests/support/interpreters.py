"""Code run in subinterpreters of a fresh child process.

The interpreter modules are private and change between versions (`_xxsubinterpreters` on 3.12,
`_interpreters` from 3.13), so every use goes through `run_in_subinterpreters`, in a child process
that a crash cannot take the test run down with.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

from tests.support.paths import SRC

# Run in the child's main interpreter. Each subinterpreter gets `SRC` on its path, `RESULT` (a
# file for what it reports) and `report(value)`, which stores a JSON value there.
RUNNER = """
import json, os, sys
code, isolated, runs, folder, src, after = json.loads(sys.argv[1])
try:
    import _interpreters as interpreters

    def create():
        return interpreters.create("isolated" if isolated else "legacy")

    def config_of(interpreter):
        config = interpreters.get_config(interpreter)
        return {"own_gil": config.gil == "own", "checks_extensions": bool(config.check_multi_interp_extensions)}

    RunFailed = ()
except ImportError:
    import _xxsubinterpreters as interpreters

    def create():
        return interpreters.create(isolated=isolated)

    def config_of(interpreter):
        return None

    RunFailed = interpreters.RunFailedError

PRELUDE = '''
import json as _json, sys as _sys
_sys.path.insert(0, SRC)
def report(value):
    with open(RESULT, "w") as _file:
        _json.dump(value, _file)
'''
for index in range(runs):
    result = os.path.join(folder, f"result{index}.json")
    if os.path.exists(result):
        os.remove(result)
    interpreter = create()
    config = config_of(interpreter)
    try:
        failure = interpreters.run_string(interpreter, f"SRC = {src!r}\\nRESULT = {result!r}\\n" + PRELUDE + code)
    except RunFailed as error:
        failure = error
    interpreters.destroy(interpreter)
    reported = json.load(open(result)) if os.path.exists(result) else None
    failure = None if failure is None else str(getattr(failure, "formatted", None) or failure)
    print(json.dumps({"failure": failure, "result": reported, "config": config}))
sys.path.insert(0, src)
exec(after)
"""


def run_in_subinterpreters(
    code: str, folder: Path, *, isolated: bool = True, runs: int = 1, after: str = ""
) -> list[dict[str, Any]]:
    """Runs `code` in `runs` subinterpreters of one child process, one after another, then `after`
    in the child's main interpreter. Per run: "failure" (the error's text, or None), "result"
    (what the run reported) and "config" (whether it has its own GIL and checks extensions; None
    on 3.12, which cannot say)."""
    arguments = json.dumps([textwrap.dedent(code), isolated, runs, str(folder), str(SRC), textwrap.dedent(after)])
    done = subprocess.run(
        [sys.executable, "-c", RUNNER, arguments], capture_output=True, text=True, timeout=120, check=False
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]
