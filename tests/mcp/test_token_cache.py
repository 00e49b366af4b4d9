"""Callers' tokens reused within one server process: only for the same session id, API key and
system, until a minute before they expire; bounded; one fetch for callers arriving together."""

from __future__ import annotations

import base64
import json
import threading
from typing import Any

import anyio
import pytest

from tarvik.mcp.token_cache import CallerTokens, expiry_of
from tests.support.research_backend import ResearchBackend, pair_digest

from .conftest import HttpServer, error_text, research_backend, structured


def jwt_with(claims: Any) -> str:
    payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return f"eyJhbGciOiJub25lIn0.{payload}.sig"


@pytest.mark.parametrize(
    ("token", "expiry"),
    [
        (jwt_with({"exp": 2_000_000_000}), 2_000_000_000.0),
        (jwt_with({"exp": 1.5e9}), 1.5e9),
        (jwt_with({"sub": "x"}), None),
        (jwt_with({"exp": "2000000000"}), None),
        (jwt_with({"exp": True}), None),
        (jwt_with([1, 2]), None),
        ("jwt-erp-session-1", None),
        ("a.b.c", None),
        ("a.%%%.c", None),
        ("", None),
    ],
)
def test_the_expiry_is_read_from_the_exp_claim_only(token: str, expiry: float | None) -> None:
    assert expiry_of(token) == expiry


class Clock:
    def __init__(self) -> None:
        self.now = 1_000_000.0

    def __call__(self) -> float:
        return self.now


def test_reuse_ends_a_minute_before_expiry_and_is_per_session_key_and_system() -> None:
    clock = Clock()
    cache = CallerTokens(limit=3, clock=clock)
    fetched: list[tuple[str, str | None, str]] = []

    def fetcher(session: str, key: str | None, alias: str, ttl: float | None = 600) -> Any:
        def fetch() -> str:
            fetched.append((session, key, alias))
            claims = {"n": len(fetched)} if ttl is None else {"n": len(fetched), "exp": clock.now + ttl}
            return jwt_with(claims)

        return lambda: cache.token(session, key, alias, fetch)

    first = fetcher("s", "k", "erp")
    token, cached = first()
    assert not cached and first() == (token, True)
    # Another key, another system, or no key: never the same slot.
    for other in (fetcher("s", "k2", "erp"), fetcher("s", None, "erp"), fetcher("s", "k", "wms")):
        assert other()[0] != token
    assert len(fetched) == 4 and len(cache) == 3  # the limit: the least recently used went
    clock.now += 600 - 61
    assert fetcher("s", "k2", "erp")()[1] is True
    clock.now += 2  # 59 s left: fetched anew
    assert fetcher("s", "k2", "erp")()[1] is False
    # A token without a readable expiry, or one about to expire, is never reused.
    for ttl in (None, 30):
        opaque = fetcher("t", "k", "erp", ttl)
        assert opaque()[1] is False and opaque()[1] is False
    # Refused by the backend: forgotten, for that token only.
    token, _ = fetcher("s", "k2", "erp")()
    cache.forget("s", "k2", "erp", "another token")
    assert fetcher("s", "k2", "erp")() == (token, True)
    cache.forget("s", "k2", "erp", token)
    assert fetcher("s", "k2", "erp")()[1] is False


def test_callers_arriving_together_share_one_fetch_and_failures_are_not_kept() -> None:
    cache = CallerTokens()
    started = threading.Barrier(20)
    calls: list[int] = []
    lock = threading.Lock()

    def fetch() -> str:
        with lock:
            calls.append(1)
        threading.Event().wait(0.2)
        return jwt_with({"exp": 4_000_000_000})

    results: list[Any] = []

    def caller() -> None:
        started.wait()
        results.append(cache.token("s", "k", "erp", fetch))

    threads = [threading.Thread(target=caller) for _ in range(20)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(calls) == 1 and len({token for token, _ in results}) == 1

    def failing() -> str:
        raise RuntimeError("backend down")

    with pytest.raises(RuntimeError):
        cache.token("s", "other", "erp", failing)
    assert cache.token("s", "other", "erp", lambda: jwt_with({"exp": 4_000_000_000}))[1] is False


backend = pytest.fixture(research_backend, name="backend")  # the home's systems answer research requests


def test_fifty_concurrent_callers_never_get_a_token_of_another_pair(
    backend: ResearchBackend, server: HttpServer
) -> None:
    # 50 callers: 10 sessions, each shared by 5 API keys; one caller sends no key.
    callers = [(f"session-{index % 10}", f"key-{index}" if index != 49 else None) for index in range(50)]
    answered: list[bool] = []

    async def one(session: str, key: str | None) -> None:
        headers = {"X-Tarvik-Session": session}
        if key is not None:
            headers["X-MCP-API-Key"] = key
        async with server.session(**headers) as client:
            for _ in range(3):
                result = structured(await client.call_tool("backend_request", {"alias": "erp", "path": "pair"}))
                answered.append(result["body"]["pair"] == pair_digest(session, key))

    async def scenario() -> None:
        async with anyio.create_task_group() as group:
            for session, key in callers:
                group.start_soon(one, session, key)

    anyio.run(scenario)
    assert len(answered) == 150 and all(answered)
    # One token request per pair, each with that pair's session and key.
    requested = [(seen.body["session_id"], seen.headers.get("X-MCP-API-Key")) for seen in backend.requests(tokens=True)]
    assert sorted(requested, key=str) == sorted(callers, key=str)


def test_one_token_request_per_pair_in_a_hundred_calls_and_a_refused_token_is_dropped(
    backend: ResearchBackend, server: HttpServer
) -> None:
    async def scenario() -> None:
        async with server.session(**{"X-Tarvik-Session": "one-session", "X-MCP-API-Key": "one-key"}) as client:
            for _ in range(100):
                structured(await client.call_tool("backend_request", {"alias": "erp", "path": "orders"}))
            assert len(backend.requests(tokens=True)) == 1
            assert (
                structured(await client.call_tool("backend_request", {"alias": "erp", "path": "denied"}))["status"]
                == 401
            )
            structured(await client.call_tool("backend_request", {"alias": "erp", "path": "orders"}))
            assert len(backend.requests(tokens=True)) == 2
            # A key the token service refuses is refused on every call, never served from the cache.
            backend.status["erp"] = 403
            async with server.session(**{"X-Tarvik-Session": "one-session", "X-MCP-API-Key": "other"}) as other:
                for _ in range(2):
                    assert "403" in error_text(await other.call_tool("backend_request", {"alias": "erp", "path": "x"}))
            assert len(backend.requests(tokens=True)) == 4

    anyio.run(scenario)
