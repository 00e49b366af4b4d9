"""Each import of the module is independent: a re-import after removal from sys.modules, and a
subinterpreter with its own GIL, each get their own types and globals."""

import asyncio
import importlib
import subprocess
import sys
import textwrap

import pytest

from tests.support.interpreters import run_in_subinterpreters

from .conftest import GOOD_PAYLOADS, SITE, FakeResponse, run_now

NAME = "tarvik.seller_sprite_legacy.scraping.netcapture"


@pytest.fixture
def fresh_module():
    """A second, independent import of the module; the first one goes back in place afterwards."""
    first = importlib.import_module(NAME)
    del sys.modules[NAME]
    try:
        second = importlib.import_module(NAME)
        yield first, second
    finally:
        sys.modules[NAME] = first


def test_reimport_gives_an_independent_module_whose_globals_are_obeyed(fresh_module):
    first, second = fresh_module
    assert second is not first
    assert second.SellerSpriteApiRecorder is not first.SellerSpriteApiRecorder
    second.SELLERSPRITE_DOMAIN = "example.org"
    old, new = first.SellerSpriteApiRecorder(), second.SellerSpriteApiRecorder()
    for recorder in (old, new):
        for url in (f"{SITE}/api", "https://EXAMPLE.org/api"):
            response = FakeResponse(url, GOOD_PAYLOADS["frequency"])
            run_now(recorder.capture_json_response(response, section="frequency", url_keyword="api"))
    assert old.responses["frequency"]["url"] == f"{SITE}/api"
    assert new.responses["frequency"]["url"] == "https://EXAMPLE.org/api"
    assert first.SELLERSPRITE_DOMAIN == "sellersprite.com"
    # Each module's coroutines are coroutines to asyncio, and each module's class its own.
    assert asyncio.run(new.capture_json_response(FakeResponse(f"{SITE}/x"), section="x", url_keyword="")) is None
    new_capture = new.capture_json_response(None, section="", url_keyword="")
    old_capture = old.capture_json_response(None, section="", url_keyword="")
    assert type(new_capture) is not type(old_capture)
    new_capture.close()
    old_capture.close()
    del second.SELLERSPRITE_DOMAIN
    with pytest.raises(NameError, match="SELLERSPRITE_DOMAIN"):
        run_now(new.capture_json_response(FakeResponse(f"{SITE}/a", {}), section="frequency", url_keyword=""))


def test_dropped_module_leaves_its_objects_working():
    script = textwrap.dedent(
        f"""
        import gc, sys, warnings
        import {NAME} as first
        recorder = first.SellerSpriteApiRecorder()
        method = recorder.capture_json_response
        del first, sys.modules["{NAME}"]
        gc.collect()
        import {NAME} as second

        class Response:
            url = "https://www.sellersprite.com/api"
            status = 200
            async def json(self):
                return {{"data": [{{"keyword": "k", "frequency": 1}}]}}

        coroutine = method(Response(), section="frequency", url_keyword="api")
        try:
            coroutine.send(None)
        except StopIteration:
            pass
        assert list(recorder.responses) == ["frequency"], recorder.responses
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


# Driven by hand: asyncio itself does not shut down cleanly in an isolated 3.12.1 subinterpreter.
SUBINTERPRETER = f"""
import collections.abc
from {NAME} import SellerSpriteApiRecorder

class Tick:
    def __await__(self):
        return (yield "tick")

class Response:
    url = "https://www.sellersprite.com/v2/keyword-mining"
    status = 200
    async def json(self):
        return await Tick()

recorder = SellerSpriteApiRecorder()
coroutine = recorder.capture_json_response(Response(), section="keyword_mining", url_keyword="mining")
assert isinstance(coroutine, collections.abc.Coroutine)
assert coroutine.send(None) == "tick"
try:
    coroutine.send({{"data": {{"items": []}}}})
except StopIteration:
    pass
report(recorder.get_payload("keyword_mining"))
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="subinterpreters with their own GIL came with 3.12")
def test_module_runs_in_a_subinterpreter_with_its_own_gil(tmp_path):
    # After the subinterpreter is gone, the main interpreter still imports the module.
    [run] = run_in_subinterpreters(SUBINTERPRETER, tmp_path, after=f"import {NAME}")
    assert run["failure"] is None, run["failure"]
    assert run["result"] == {"data": {"items": []}}
    own = {"own_gil": True, "checks_extensions": True}
    assert run["config"] == (own if sys.version_info >= (3, 13) else None)
