"""Calls paused in the middle by a greenlet switch (as gevent and eventlet do in a network wait)
while other calls, into the same module or another copy of it, start and end meanwhile: each call
finishes with its own module's state, whatever order the calls end in."""

from __future__ import annotations

import gc
import json
import sys
import types
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import httpx
import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.registry import SystemRegistry
from tests.support.greenlets import first_started_ends_first, pause, run_under_gevent
from tests.support.modules import import_copy

from .conftest import MemoryStore, Reply, TokenServer, iso_in, system_records

NAME = "tarvik.auth.core.jwtkeeper"


def pausing_httpx() -> Any:
    """An HTTP client whose `post` pauses its greenlet before the real request."""

    def post(url: str, **kwargs: Any) -> httpx.Response:
        pause()
        return httpx.post(url, **kwargs)

    return types.SimpleNamespace(post=post, HTTPStatusError=httpx.HTTPStatusError)


@pytest.fixture
def copy(monkeypatch: pytest.MonkeyPatch) -> Iterator[Any]:
    """A second module object (the first goes back in place afterwards)."""
    yield import_copy(monkeypatch, NAME)


def logged_in_store(tmp_path: Path) -> MemoryStore:
    return MemoryStore(tmp_path, {"session_id": "s", "session_expires_at": iso_in(3600)})


@pytest.mark.parametrize("copies", [1, 2], ids=["one module", "two copies"])
@pytest.mark.parametrize("operation", ["get_token", "refresh_all"])
def test_calls_paused_in_their_request_each_end_with_their_own_module(
    request: pytest.FixtureRequest,
    tmp_path: Path,
    server: TokenServer,
    monkeypatch: pytest.MonkeyPatch,
    copies: int,
    operation: str,
) -> None:
    first_module = jwtkeeper
    second_module: Any = request.getfixturevalue("copy") if copies == 2 else jwtkeeper
    monkeypatch.setattr(first_module, "httpx", pausing_httpx())
    if copies == 2:
        second_module.httpx = pausing_httpx()
        second_module.MAX_JWT_TTL = 60  # read after the pause: shows which module's state the call used
    registry = SystemRegistry(system_records(server.url))
    first = first_module.TokenManager(logged_in_store(tmp_path), registry)
    second = second_module.TokenManager(logged_in_store(tmp_path), registry)

    if operation == "get_token":
        a, b = first_started_ends_first(lambda: first.get_token("erp"), lambda: second.get_token("wms"))
        assert str(a).startswith("erp-jwt-") and str(b).startswith("wms-jwt-")
        lifetimes = first.check_token("erp")["expires_in"], second.check_token("wms")["expires_in"]
    else:
        a, b = first_started_ends_first(first.refresh_all, second.refresh_all)
        assert a == b == {"erp": "ok", "wms": "ok", "bi": "ok"}
        lifetimes = first.check_token("bi")["expires_in"], second.check_token("bi")["expires_in"]
    assert lifetimes[0] > 3500
    assert (lifetimes[1] <= 60) if copies == 2 else (lifetimes[1] > 3500)


def test_a_copy_dropped_after_interleaved_calls_leaves_the_other_working(
    tmp_path: Path, registry: SystemRegistry, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(jwtkeeper, "httpx", pausing_httpx())
    copy: Any = import_copy(monkeypatch, NAME)
    sys.modules[NAME] = jwtkeeper
    copy.httpx = pausing_httpx()
    managers = [jwtkeeper.TokenManager(logged_in_store(tmp_path), registry)]
    managers.append(copy.TokenManager(logged_in_store(tmp_path), registry))
    del copy
    a, b = first_started_ends_first(lambda: managers[0].refresh_token("erp"), lambda: managers[1].refresh_token("erp"))
    assert str(a).startswith("erp-jwt-") and str(b).startswith("erp-jwt-")
    del managers[1]
    gc.collect()
    monkeypatch.setattr(jwtkeeper, "httpx", httpx)
    assert jwtkeeper._get_mcp_api_key_header() == {}
    assert str(managers[0].refresh_token("wms")).startswith("wms-jwt-")
    assert managers[0].token_status({"expires_at": iso_in(3600)}) == "valid"


GEVENT_SCRIPT = """
import gevent, importlib, json, sys
from tarvik.auth.core import jwtkeeper
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore

url, home = sys.argv[1], sys.argv[2]
systems = [{"alias": s, "system_key": s + "-key", "url": url + "/" + s, "token_endpoint": "/token"}
           for s in ("erp", "wms", "bi")]
del sys.modules["tarvik.auth.core.jwtkeeper"]
copy = importlib.import_module("tarvik.auth.core.jwtkeeper")
out = {}
for name, module in (("one", jwtkeeper), ("copies", copy)):
    store = CredentialStore(home + "/" + name)
    store.save_session("s", "2999-01-01T00:00:00+00:00")
    first = jwtkeeper.TokenManager(store, SystemRegistry(systems))
    second = module.TokenManager(store, SystemRegistry(systems))
    # erp answers after 0.1 s and wms after 0.3 s: the call started first ends first.
    calls = [gevent.spawn(first.get_token, "erp"), gevent.spawn(second.get_token, "wms")]
    gevent.joinall(calls, raise_error=True)
    refreshes = [gevent.spawn(first.refresh_all), gevent.spawn(second.refresh_all)]
    gevent.joinall(refreshes, raise_error=True)
    out[name] = [call.value for call in calls] + [call.value for call in refreshes]
print(json.dumps(out))
"""


def test_gevent_greenlets_waiting_on_the_network_each_get_their_token(tmp_path: Path, server: TokenServer) -> None:
    slow, fast = Reply(delay=0.3), Reply(delay=0.1)
    server.answer("wms", default=slow)
    server.answer("erp", default=fast)
    server.answer("bi", default=fast)
    done = run_under_gevent(GEVENT_SCRIPT, server.url, str(tmp_path))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    for name in ("one", "copies"):
        erp, wms, *reports = out[name]
        assert wms.startswith("wms-jwt-") and erp.startswith("erp-jwt-"), out
        assert reports == [{"erp": "ok", "wms": "ok", "bi": "ok"}] * 2, out
