"""The cache-hit path remembers expiry instants, runs the type's own methods directly when the
instance resolves to them and calls the lock type's methods directly: every change made between two
calls is still seen, and held locks still make a caller wait."""

from __future__ import annotations

import random
import threading
from collections.abc import Callable
from datetime import UTC, datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.registry import SystemRegistry

from .conftest import MemoryStore, TokenServer, iso_in, reference_state, start_blocked, system_records


def test_each_expiry_text_keeps_its_own_instant_across_many_calls() -> None:
    # More texts than are remembered at once, asked repeatedly in shuffled order, the same string
    # objects and equal copies alike; each well away from the state boundaries.
    now = datetime.now(UTC)
    texts = []
    for seconds in (-86400, -600, -30, 30, 150, 290, 310, 900, 7200, 10**6):
        moment = now + timedelta(seconds=seconds)
        texts += [
            moment.isoformat(),
            moment.replace(tzinfo=None).isoformat(),
            moment.astimezone(timezone(timedelta(hours=8))).isoformat(),
            moment.strftime("%Y-%m-%dT%H:%M:%SZ"),
        ]
    texts += ["", "not a date", "2030-13-01T00:00:00"]
    expected = {text: reference_state(text) for text in texts}
    manager = jwtkeeper.TokenManager(None, None)
    order = texts * 4
    random.Random(7).shuffle(order)
    for text in order:
        copy = "".join(list(text))
        assert manager.token_status({"expires_at": text}) == expected[text], text
        assert manager.token_status({"expires_at": copy}) == expected[text], text


@pytest.fixture
def memory_store(tmp_path: Path) -> MemoryStore:
    return MemoryStore(tmp_path, {"session_id": "session-1", "session_expires_at": iso_in(3600)})


def cache(store: MemoryStore, key: str, jwt: str, seconds: float) -> None:
    store.record.setdefault("tokens", {})[key] = {"jwt": jwt, "expires_at": iso_in(seconds)}


def change_expiry_in_place(manager: Any, store: MemoryStore) -> None:
    store.record["tokens"]["erp-key"]["expires_at"] = iso_in(100)


def replace_token_record(manager: Any, store: MemoryStore) -> None:
    store.record["tokens"]["erp-key"] = {"jwt": "cached", "expires_at": "no date"}


def rebind_store(manager: Any, store: MemoryStore) -> None:
    other = MemoryStore(store.base_dir, dict(store.record, tokens={}))
    manager._store = other


def rebind_registry(manager: Any, store: MemoryStore) -> None:
    systems = system_records("http://127.0.0.1:9")
    for system in systems:
        system["system_key"] += "-other"
    cache(store, "erp-key-other", "other-cached", 3600)
    manager._registry = SystemRegistry(systems)


def instance_is_valid(manager: Any, store: MemoryStore) -> None:
    manager._is_valid = lambda token_data: False


def class_token_status(manager: Any, store: MemoryStore) -> None:
    type(manager).token_status = lambda self, token_data: "needs_refresh"


def class_store_property(manager: Any, store: MemoryStore) -> None:
    other = MemoryStore(store.base_dir, dict(store.record, tokens={}))
    type(manager)._store = property(lambda self: other)


def higher_threshold(manager: Any, store: MemoryStore) -> None:
    jwtkeeper.REFRESH_THRESHOLD = 10**6


@pytest.mark.parametrize(
    "change, answer",
    [
        (change_expiry_in_place, "erp-jwt-1"),
        (replace_token_record, "erp-jwt-1"),
        (rebind_store, "erp-jwt-1"),
        (rebind_registry, "other-cached"),
        (instance_is_valid, "erp-jwt-1"),
        (class_token_status, "erp-jwt-1"),
        (class_store_property, "erp-jwt-1"),
        (higher_threshold, "erp-jwt-1"),
    ],
)
def test_a_change_after_a_hit_is_seen_by_the_next_call(
    memory_store: MemoryStore,
    registry: SystemRegistry,
    server: TokenServer,
    monkeypatch: pytest.MonkeyPatch,
    change: Callable[[Any, MemoryStore], None],
    answer: str,
) -> None:
    monkeypatch.setattr(jwtkeeper, "REFRESH_THRESHOLD", jwtkeeper.REFRESH_THRESHOLD)

    class Manager(jwtkeeper.TokenManager):
        pass

    manager = Manager(memory_store, registry)
    cache(memory_store, "erp-key", "cached", 3600)
    assert [manager.get_token("erp") for _ in range(3)] == ["cached"] * 3
    change(manager, memory_store)
    assert manager.get_token("erp") == answer
    assert server.count() == (answer != "other-cached")


def test_removing_an_instance_override_brings_the_hit_back(
    memory_store: MemoryStore, registry: SystemRegistry, server: TokenServer
) -> None:
    manager = jwtkeeper.TokenManager(memory_store, registry)
    cache(memory_store, "erp-key", "cached", 3600)
    assert manager.get_token("erp") == "cached"
    manager._is_valid = lambda token_data: False  # type: ignore[method-assign]
    assert manager.get_token("erp") == "erp-jwt-1"
    del manager._is_valid
    assert manager.get_token("erp") == "erp-jwt-1"  # the token saved by the request, now valid
    assert server.count() == 1


def finishes_only_after_release(call: Callable[[], Any], lock: Any) -> Any:
    with lock:
        worker, results = start_blocked(call)  # returns once the caller waits with the GIL let go
        assert worker.is_alive() and not results
    worker.join(10)
    assert not worker.is_alive()
    return results[0]


def test_held_locks_make_a_hit_wait(
    memory_store: MemoryStore, registry: SystemRegistry, monkeypatch: pytest.MonkeyPatch
) -> None:
    manager = jwtkeeper.TokenManager(memory_store, registry)
    cache(memory_store, "erp-key", "cached", 3600)
    assert manager.get_token("erp") == "cached"
    key_lock = jwtkeeper._thread_locks["erp-key"]
    assert finishes_only_after_release(lambda: manager.get_token("erp"), key_lock) == "cached"
    # A mutex rebound after the hit above is the one taken for the lookup.
    monkeypatch.setattr(jwtkeeper, "_thread_locks_mutex", threading.Lock())
    assert finishes_only_after_release(lambda: manager.get_token("erp"), jwtkeeper._thread_locks_mutex) == "cached"
    assert not key_lock.locked() and not jwtkeeper._thread_locks_mutex.locked()


def test_lock_objects_of_other_kinds_are_called_through_their_methods(
    memory_store: MemoryStore, registry: SystemRegistry, monkeypatch: pytest.MonkeyPatch
) -> None:
    calls: list[str] = []

    class Recording:
        def __init__(self, name: str) -> None:
            self.name = name

        def acquire(self) -> bool:
            calls.append(f"{self.name}.acquire")
            return True

        def release(self) -> None:
            calls.append(f"{self.name}.release")

    manager = jwtkeeper.TokenManager(memory_store, registry)
    cache(memory_store, "erp-key", "cached", 3600)
    assert manager.get_token("erp") == "cached"
    monkeypatch.setattr(jwtkeeper, "_thread_locks_mutex", Recording("mutex"))
    monkeypatch.setattr(jwtkeeper, "_thread_locks", {"erp-key": Recording("key")})
    assert manager.get_token("erp") == "cached"
    assert calls == ["mutex.acquire", "mutex.release", "key.acquire", "key.release"]
