"""What each module declares about interpreters holds on the running version: a module that says
it supports interpreters with their own GIL loads and works in one, and one that does not say so
is refused there with the host's ImportError rather than failing half-way through loading."""

from __future__ import annotations

import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from tests.support.interpreters import run_in_subinterpreters

# A use of each module that needs its state: run in the child interpreter after the import.
USES = {
    "tarvik.auth.core.jwtkeeper": "module.TokenManager(None, None).token_status({'expires_at': '2000-01-01'})",
    "tarvik.seller_sprite_legacy.scraping.netcapture": "module.SellerSpriteApiRecorder().get_payload('x')",
    "tarvik.seller_sprite.export.xlsx": "module._list_join(['a', 1])",
}
ANSWERS = {
    "tarvik.auth.core.jwtkeeper": "expired",
    "tarvik.seller_sprite_legacy.scraping.netcapture": None,
    "tarvik.seller_sprite.export.xlsx": "a/1",
}

# The HTTP client is a stand-in: 3.12.1's own ssl module does not survive an isolated
# interpreter's teardown.
CODE = """
import importlib, sys, types
sys.modules["httpx"] = types.SimpleNamespace()
try:
    module = importlib.import_module({name!r})
except ImportError as error:
    report(["refused", str(error)])
else:
    report(["loaded", {use}])
"""


def own_gil_expected(name: str) -> bool:
    # 3.12's datetime C module (whose C API the export module uses) cannot load in an interpreter
    # with its own GIL.
    return not (name == "tarvik.seller_sprite.export.xlsx" and sys.version_info < (3, 13))


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with their own GIL came with 3.12")
@pytest.mark.parametrize("name", list(USES))
def test_declared_interpreter_support_holds(name: str, tmp_path: Path) -> None:
    [run] = run_in_subinterpreters(CODE.format(name=name, use=USES[name]), tmp_path)
    assert run["failure"] is None, run["failure"]
    outcome = run["result"]
    if own_gil_expected(name):
        assert outcome == ["loaded", ANSWERS[name]]
    else:
        assert outcome == ["refused", f"module {name} does not support loading in subinterpreters"]


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="only a free-threaded build can drop the GIL"
)
@pytest.mark.parametrize("name", list(USES))
def test_a_free_threaded_host_keeps_the_gil_for_each_module(name: str) -> None:
    script = f"import sys, {name}; print(sys._is_gil_enabled())"
    done = subprocess.run(
        [sys.executable, "-X", "gil=0", "-W", "ignore", "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True"
