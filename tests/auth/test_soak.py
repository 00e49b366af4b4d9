"""A long run of the module's main paths keeps memory and reference counts flat."""

from __future__ import annotations

import gc
import sys
import tracemalloc
import types
from pathlib import Path
from typing import Any

import httpx
import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.exceptions import NotAuthenticatedError, TokenFetchError
from tarvik.auth.registry import SystemRegistry
from tarvik.mcp.context import api_key_scope

from .conftest import MemoryStore, iso_in

SYSTEMS = [
    {"alias": "ok", "system_key": "ok-key", "url": "http://backend", "token_endpoint": "/ok"},
    {"alias": "denied", "system_key": "denied-key", "url": "http://backend", "token_endpoint": "/denied"},
    {"alias": "down", "system_key": "down-key", "url": "http://backend", "token_endpoint": "/down"},
    {"alias": "short", "system_key": "short-key", "url": "http://backend", "token_endpoint": "/short"},
]
REQUEST = httpx.Request("POST", "http://backend/")


class Response:
    """Just the part of httpx.Response the token request uses, cheap to make."""

    def __init__(self, status: int, body: Any) -> None:
        self.status_code = status
        self._body = body

    def raise_for_status(self) -> None:
        if self.status_code >= 400:
            raise httpx.HTTPStatusError("refused", request=REQUEST, response=self)  # type: ignore[arg-type]

    def json(self) -> Any:
        return self._body


def post(url: str, *, json: Any, headers: Any, timeout: int) -> Response:
    if url.endswith("/denied"):
        return Response(401, None)
    if url.endswith("/down"):
        raise httpx.ConnectError("connection refused")
    if url.endswith("/short"):
        return Response(200, {"jwt": "s", "expires_in": 10})
    return Response(200, {"jwt": "token", "expires_in": 3600})


@pytest.fixture
def fast_httpx(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(jwtkeeper, "httpx", types.SimpleNamespace(post=post, HTTPStatusError=httpx.HTTPStatusError))


def run_mix(manager: jwtkeeper.TokenManager, logged_out: jwtkeeper.TokenManager, rounds: int) -> int:
    calls = 0
    for i in range(rounds):
        manager.get_token("ok")  # cache hit
        manager.get_token("short")  # always requested: its lifetime is below the threshold
        manager.check_token("ok")
        manager.check_token("denied")
        manager.token_status({"expires_at": "2030-01-01 00:00:00"})  # read by the host's parser
        manager.token_status({"expires_at": "not a date"})
        calls += 6
        for alias, error in (("denied", TokenFetchError), ("down", TokenFetchError)):
            try:
                manager.get_token(alias)
            except error:
                pass
            calls += 1
        try:
            logged_out.get_token("short")
        except NotAuthenticatedError:
            pass
        try:
            manager.get_token(17)  # type: ignore[arg-type]
        except TypeError:
            pass
        calls += 2
        if i % 4 == 0:
            with api_key_scope("key"):
                manager.refresh_all()
                manager.get_token_by_session("s", "ok")
            calls += 2
    return calls


@pytest.mark.usefixtures("fast_httpx")
@pytest.mark.slow
def test_hundred_thousand_calls_keep_memory_flat(tmp_path: Path) -> None:
    record = {"session_id": "session", "session_expires_at": iso_in(86400)}
    # base_dir as a plain string: pathlib would intern and free the lock file path's parts on
    # every miss, and the interpreter's interned-strings table resizing under that churn shows up
    # as a one-off allocation of about a megabyte that has nothing to do with this module.
    store = MemoryStore(str(tmp_path), record)  # type: ignore[arg-type]
    registry = SystemRegistry(SYSTEMS)
    manager = jwtkeeper.TokenManager(store, registry)
    logged_out = jwtkeeper.TokenManager(MemoryStore(str(tmp_path)), registry)  # type: ignore[arg-type]
    alias = "ok"
    watched = [
        store,
        registry,
        alias,
        jwtkeeper.TokenFetchError,
        jwtkeeper._thread_locks["ok-key"] if "ok-key" in jwtkeeper._thread_locks else None,
    ]

    # Traced from the start, so that tables the interpreter reallocates on its own (the interned
    # strings' dict, free lists) count on both sides of the comparison.
    tracemalloc.start()
    run_mix(manager, logged_out, 1000)  # warm up caches (interned names, lock registry, parsers)
    gc.collect()
    watched[-1] = jwtkeeper._thread_locks["ok-key"]
    refcounts = [sys.getrefcount(obj) for obj in watched]
    before, _ = tracemalloc.get_traced_memory()
    calls = run_mix(manager, logged_out, 9600)
    gc.collect()
    after, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert calls >= 100_000
    assert after - before < 64 * 1024, f"memory grew by {after - before} bytes over {calls} calls"
    assert [sys.getrefcount(obj) for obj in watched] == refcounts
