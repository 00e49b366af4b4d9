"""Module copies and interpreters: a module imported again after leaving sys.modules is
independent of the first and obeys its own rebound attributes; the module runs in an isolated
subinterpreter."""

from __future__ import annotations

import gc
import importlib
import importlib.util
import sys
import types
from pathlib import Path
from typing import Any

import httpx
import pytest

import tarvik.auth.core
from tarvik.auth.core import jwtkeeper
from tarvik.auth.exceptions import TokenFetchError
from tests.support.interpreters import run_in_subinterpreters
from tests.support.modules import import_copy

from .conftest import MemoryStore, Reply, TokenServer, iso_in

NAME = "tarvik.auth.core.jwtkeeper"


@pytest.fixture
def copy(monkeypatch: pytest.MonkeyPatch) -> Any:
    """A second module object, imported while the first is out of sys.modules (both restored after)."""
    return import_copy(monkeypatch, NAME)


def stub_httpx(jwt: str) -> Any:
    def post(url: str, **kwargs: Any) -> httpx.Response:
        return httpx.Response(200, json={"jwt": jwt, "expires_in": 3600}, request=httpx.Request("POST", url))

    return types.SimpleNamespace(post=post, HTTPStatusError=httpx.HTTPStatusError)


def test_a_reimported_module_obeys_its_own_rebound_attributes(
    copy: Any, tmp_path: Path, registry: Any, server: TokenServer
) -> None:
    assert copy.TokenManager is not jwtkeeper.TokenManager
    record = {"session_id": "s", "session_expires_at": iso_in(3600)}
    first = jwtkeeper.TokenManager(MemoryStore(tmp_path, dict(record)), registry)
    second = copy.TokenManager(MemoryStore(tmp_path, dict(record)), registry)

    copy.REFRESH_THRESHOLD = 10**6
    token = {"expires_at": iso_in(3600)}
    assert (first.token_status(token), second.token_status(token)) == ("valid", "needs_refresh")

    class OtherError(Exception):
        pass

    copy.TokenFetchError = OtherError
    server.answer("erp", Reply(status=500), Reply(status=500))
    with pytest.raises(OtherError, match="失败: 500"):
        second.get_token("erp")
    with pytest.raises(TokenFetchError, match="失败: 500"):
        first.get_token("erp")

    copy.httpx = stub_httpx("from-stub")
    copy.MAX_JWT_TTL = 60
    assert second.refresh_token("wms") == "from-stub"
    assert 55 < second.check_token("wms")["expires_in"] <= 60
    assert str(first.refresh_token("wms")).startswith("wms-jwt-")  # the real server
    assert first.check_token("wms")["expires_in"] > 3500
    assert server.count("wms") == 1


def test_copies_share_the_interpreters_thread_locks(copy: Any) -> None:
    assert copy._thread_locks is jwtkeeper._thread_locks
    assert copy._thread_locks_mutex is jwtkeeper._thread_locks_mutex
    assert copy._get_thread_lock("shared-key") is jwtkeeper._get_thread_lock("shared-key")
    copy._thread_locks = {}  # rebinding stays with the copy
    assert copy._get_thread_lock("shared-key") is not jwtkeeper._get_thread_lock("shared-key")


def test_an_instance_outlives_its_dropped_module(
    tmp_path: Path, registry: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    module = import_copy(monkeypatch, NAME)
    store = MemoryStore(tmp_path, {"tokens": {"erp-key": {"jwt": "cached", "expires_at": iso_in(3600)}}})
    manager = module.TokenManager(store, registry)
    sys.modules[NAME] = jwtkeeper
    tarvik.auth.core.jwtkeeper = jwtkeeper
    del module
    gc.collect()
    assert manager.get_token("erp") == "cached"
    assert manager.check_token("erp")["valid"] is True


# Run in two isolated interpreters (each with its own GIL), one after the other. The HTTP client is
# a stand-in and every expiry text is in the form read natively: on 3.12.1 the host's own ssl and
# datetime modules do not survive an isolated interpreter's teardown (the process aborts).
SUBINTERPRETER = """
import sys, types, tempfile
def post(url, **kwargs):
    class Response:
        def raise_for_status(self): pass
        def json(self): return {"jwt": "sub-" + url, "expires_in": 3600}
    return Response()
sys.modules["httpx"] = types.SimpleNamespace(post=post, HTTPStatusError=type("E", (Exception,), {}))
from tarvik.auth.core import jwtkeeper
class Store:
    base_dir = tempfile.mkdtemp()
    record = {"session_id": "s", "session_expires_at": "2999-01-01T00:00:00"}
    def load(self): return self.record
    def save_token(self, key, jwt, lifetime):
        self.record.setdefault("tokens", {})[key] = {"jwt": jwt, "expires_at": "2999-01-01T00:00:00"}
class Registry:
    def get(self, alias): return {"system_key": alias, "url": "u/", "token_endpoint": alias}
m = jwtkeeper.TokenManager(Store(), Registry())
past = {"expires_at": "2000-01-01T00:00:00Z"}
report([m.get_token("a"), m.get_token("a"), m.check_token("a")["valid"], m.token_status(past)])
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated subinterpreters come with 3.12")
def test_runs_in_isolated_subinterpreters(tmp_path: Path) -> None:
    runs = run_in_subinterpreters(SUBINTERPRETER, tmp_path, runs=2)
    assert [run["failure"] for run in runs] == [None, None]
    assert [run["result"] for run in runs] == [["sub-u/a", "sub-u/a", True, "expired"]] * 2


def test_a_second_build_loaded_by_path_obeys_its_own_attributes(
    tmp_path: Path, registry: Any, server: TokenServer
) -> None:
    # Another file of the same module (an installed wheel beside a development build): a separate
    # image in the process, sharing nothing with the first but the interpreter.
    original = Path(jwtkeeper.__file__)
    other = tmp_path / original.name
    other.write_bytes(original.read_bytes())
    found = importlib.util.spec_from_file_location(NAME, other)
    assert found is not None and found.loader is not None
    second_build: Any = importlib.util.module_from_spec(found)
    found.loader.exec_module(second_build)
    record = {"session_id": "s", "session_expires_at": iso_in(3600)}
    store = MemoryStore(tmp_path, dict(record, tokens={"erp-key": {"jwt": "cached", "expires_at": iso_in(3600)}}))
    managers = [jwtkeeper.TokenManager(store, registry), second_build.TokenManager(store, registry)]
    token = {"expires_at": iso_in(3600)}
    for _ in range(3):  # answers given once are not kept past a change
        assert [manager.token_status(token) for manager in managers] == ["valid", "valid"]
        assert [manager.get_token("erp") for manager in managers] == ["cached", "cached"]
    second_build.REFRESH_THRESHOLD = 10**6
    assert [manager.token_status(token) for manager in managers] == ["valid", "needs_refresh"]
    assert managers[1].get_token("erp").startswith("erp-jwt-")
    jwtkeeper_threshold = jwtkeeper.REFRESH_THRESHOLD
    try:
        jwtkeeper.REFRESH_THRESHOLD = 10**7
        second_build.REFRESH_THRESHOLD = 0
        assert [manager.token_status(token) for manager in managers] == ["needs_refresh", "valid"]
    finally:
        jwtkeeper.REFRESH_THRESHOLD = jwtkeeper_threshold
    del managers, second_build
    gc.collect()
    assert jwtkeeper.TokenManager(store, registry).token_status(token) == "valid"
