"""The cache-hit path reads expiry instants natively, runs the type's own methods directly when the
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
    # Many texts, asked repeatedly in shuffled order, the same string objects and equal copies
    # alike; each well away from the state boundaries.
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


def change_expiry_in_place(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    store.record["tokens"]["erp-key"]["expires_at"] = iso_in(100)


def replace_token_record(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    store.record["tokens"]["erp-key"] = {"jwt": "cached", "expires_at": "no date"}


def other_store(store: MemoryStore) -> MemoryStore:
    return MemoryStore(store.base_dir, dict(store.record, tokens={}))


def rebind_store(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    manager._store = other_store(store)


def write_store_into_dict(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    manager.__dict__["_store"] = other_store(store)


def replace_instance_dict(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    store.record["old instance dict"] = manager.__dict__  # kept alive: the new dict cannot take its place
    manager.__dict__ = {"_store": other_store(store), "_registry": manager._registry}


def rebind_registry(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    systems = system_records("http://127.0.0.1:9")
    for system in systems:
        system["system_key"] += "-other"
    cache(store, "erp-key-other", "other-cached", 3600)
    manager._registry = SystemRegistry(systems)


def instance_is_valid(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    manager._is_valid = lambda token_data: False


def instance_token_status(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    manager.token_status = lambda token_data: "expired"


def class_is_valid(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(type(manager), "_is_valid", lambda self, token_data: False)


def class_token_status(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(type(manager), "token_status", lambda self, token_data: "needs_refresh")


def class_store_property(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    other = other_store(store)
    monkeypatch.setattr(type(manager), "_store", property(lambda self: other), raising=False)


def higher_threshold(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    jwtkeeper.REFRESH_THRESHOLD = 10**6


def new_lock_registry(manager: Any, store: MemoryStore, monkeypatch: pytest.MonkeyPatch) -> None:
    # A fresh registry whose lock for the key is held: the next call would wait on the old lock's
    # replacement, so it is given an unheld one; the call must still go through the new dict.
    monkeypatch.setattr(jwtkeeper, "_thread_locks", {"erp-key": threading.Lock()})
    store.record["tokens"]["erp-key"]["expires_at"] = iso_in(100)


@pytest.fixture(params=["TokenManager", "subclass"])
def manager_class(request: pytest.FixtureRequest) -> type[Any]:
    if request.param == "TokenManager":
        return jwtkeeper.TokenManager

    class Manager(jwtkeeper.TokenManager):
        pass

    return Manager


@pytest.mark.parametrize(
    "change, answer",
    [
        (change_expiry_in_place, "erp-jwt-1"),
        (replace_token_record, "erp-jwt-1"),
        (rebind_store, "erp-jwt-1"),
        (write_store_into_dict, "erp-jwt-1"),
        (replace_instance_dict, "erp-jwt-1"),
        (rebind_registry, "other-cached"),
        (instance_is_valid, "erp-jwt-1"),
        (instance_token_status, "erp-jwt-1"),
        (class_is_valid, "erp-jwt-1"),
        (class_token_status, "erp-jwt-1"),
        (class_store_property, "erp-jwt-1"),
        (higher_threshold, "erp-jwt-1"),
        (new_lock_registry, "erp-jwt-1"),
    ],
)
def test_a_change_after_a_hit_is_seen_by_the_next_call(
    memory_store: MemoryStore,
    registry: SystemRegistry,
    server: TokenServer,
    monkeypatch: pytest.MonkeyPatch,
    manager_class: type[Any],
    change: Callable[[Any, MemoryStore, pytest.MonkeyPatch], None],
    answer: str,
) -> None:
    monkeypatch.setattr(jwtkeeper, "REFRESH_THRESHOLD", jwtkeeper.REFRESH_THRESHOLD)
    manager = manager_class(memory_store, registry)
    cache(memory_store, "erp-key", "cached", 3600)
    assert [manager.get_token("erp") for _ in range(3)] == ["cached"] * 3
    change(manager, memory_store, monkeypatch)
    assert manager.get_token("erp") == answer
    assert server.count() == (answer != "other-cached")


def test_a_global_removed_after_a_hit_is_missed_by_the_next_call(
    memory_store: MemoryStore, registry: SystemRegistry, monkeypatch: pytest.MonkeyPatch
) -> None:
    manager = jwtkeeper.TokenManager(memory_store, registry)
    cache(memory_store, "erp-key", "cached", 3600)
    assert [manager.get_token("erp") for _ in range(3)] == ["cached"] * 3
    monkeypatch.delattr(jwtkeeper, "REFRESH_THRESHOLD")
    with pytest.raises(NameError, match="REFRESH_THRESHOLD"):
        manager.get_token("erp")
    monkeypatch.undo()
    assert manager.get_token("erp") == "cached"
    assert not jwtkeeper._thread_locks["erp-key"].locked()


def test_many_managers_made_and_dropped_between_hits(
    memory_store: MemoryStore, registry: SystemRegistry, server: TokenServer
) -> None:
    # Each manager's dict is new, often where a dropped one's was: no view of an earlier manager's
    # attributes may be taken for a later one's.
    stores = [other_store(memory_store) for _ in range(3)]
    for number, store in enumerate(stores):
        cache(store, "erp-key", f"cached-{number}", 3600)
    for index in range(60):
        manager = jwtkeeper.TokenManager(stores[index % 3], registry)
        assert manager.get_token("erp") == f"cached-{index % 3}", index
        del manager
    # Live managers used in turn, more of them than views are kept.
    managers = [jwtkeeper.TokenManager(stores[index % 3], registry) for index in range(40)]
    for _ in range(3):
        for index, manager in enumerate(managers):
            assert manager.get_token("erp") == f"cached-{index % 3}", index
    assert server.count() == 0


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


def test_each_of_several_class_changes_is_seen(
    memory_store: MemoryStore, registry: SystemRegistry, server: TokenServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    manager = jwtkeeper.TokenManager(memory_store, registry)
    cache(memory_store, "erp-key", "cached", 3600)
    own = jwtkeeper.TokenManager.__dict__["token_status"]
    for round_number in range(3):
        assert manager.get_token("erp") == "cached"
        monkeypatch.setattr(jwtkeeper.TokenManager, "token_status", lambda self, token_data: "expired")
        assert manager.get_token("erp") == f"erp-jwt-{round_number + 1}"
        jwtkeeper.TokenManager.token_status = own  # type: ignore[method-assign]
        cache(memory_store, "erp-key", "cached", 3600)
    assert server.count() == 3


def test_a_class_change_right_after_an_undone_one_is_seen(
    memory_store: MemoryStore, registry: SystemRegistry, server: TokenServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Plain assignments and a bound method: nothing between the steps looks an attribute up on the
    # class, so every change must be noticed on its own.
    manager = jwtkeeper.TokenManager(memory_store, registry)
    cache(memory_store, "erp-key", "cached", 3600)
    get_token = manager.get_token
    own = jwtkeeper.TokenManager.__dict__["token_status"]
    monkeypatch.setattr(jwtkeeper.TokenManager, "token_status", own)  # restored whatever happens

    def expired(self: Any, token_data: Any) -> str:
        return "expired"

    assert get_token("erp") == "cached"
    jwtkeeper.TokenManager.token_status = expired  # type: ignore[method-assign]
    jwtkeeper.TokenManager.token_status = own  # type: ignore[method-assign]
    assert get_token("erp") == "cached"
    jwtkeeper.TokenManager.token_status = expired  # type: ignore[method-assign]
    assert get_token("erp") == "erp-jwt-1"
    assert server.count() == 1
