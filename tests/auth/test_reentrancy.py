"""Python code run by the manager's own lookups and callbacks (a key's __eq__, a descriptor, a
store or registry calling back into the manager) may drop or replace what the manager is using:
the manager keeps working on its own references and releases its locks."""

from __future__ import annotations

import gc
from pathlib import Path
from typing import Any

import pytest

from tarvik.auth.core import jwtkeeper

from .conftest import MemoryStore, iso_in


class Colliding:
    """An instance-dict key with the hash of `name` that runs `action` once when compared."""

    def __init__(self, name: str, action: Any) -> None:
        self.name, self.action = name, action

    def __hash__(self) -> int:
        return hash(self.name)

    def __eq__(self, other: object) -> bool:
        action, self.action = self.action, lambda: None
        action()
        gc.collect()
        return False


def cached_store(tmp_path: Path) -> MemoryStore:
    return MemoryStore(tmp_path, {"tokens": {"erp-key": {"jwt": "cached", "expires_at": iso_in(3600)}}})


@pytest.mark.parametrize("name", ["_store", "_registry"])
def test_a_key_that_replaces_the_instance_dict_during_a_lookup(tmp_path: Path, registry: Any, name: str) -> None:
    manager = jwtkeeper.TokenManager(cached_store(tmp_path), registry)
    replacement = {"_store": cached_store(tmp_path), "_registry": registry}

    def replace() -> None:
        manager.__dict__ = dict(replacement)

    manager.__dict__[Colliding(name, replace)] = 1  # type: ignore[index]
    assert manager.get_token("erp") == "cached"
    assert manager.check_token("erp")["valid"] is True
    assert not jwtkeeper._get_thread_lock("erp-key").locked()


def test_a_store_that_drops_itself_and_the_registry(tmp_path: Path, registry: Any) -> None:
    record = {"tokens": {"erp-key": {"jwt": "cached", "expires_at": iso_in(3600)}}}

    class Vanishing:
        base_dir = tmp_path

        def load(self) -> Any:
            del manager._store
            del manager._registry
            gc.collect()
            return record

    manager = jwtkeeper.TokenManager(Vanishing(), registry)
    assert manager.get_token("erp") == "cached"  # the store held for the call answered
    with pytest.raises(AttributeError, match="_registry"):
        manager.get_token("erp")
    assert not jwtkeeper._get_thread_lock("erp-key").locked()


def test_callbacks_that_reenter_the_manager(tmp_path: Path, registry: Any) -> None:
    store = cached_store(tmp_path)
    store.record["tokens"]["wms-key"] = {"jwt": "other", "expires_at": iso_in(3600)}
    seen: list[Any] = []

    class Reentrant:
        def get(self, alias: str) -> Any:
            if alias == "erp":
                seen.append(manager.get_token("wms"))  # another key's lock: no deadlock
                seen.append(manager.check_token("wms")["valid"])
                manager._registry = registry
            return registry.get(alias)

    class Record(dict):  # type: ignore[type-arg]
        def __bool__(self) -> bool:
            seen.append(manager.token_status({"expires_at": iso_in(10)}))
            return True

    store.record["tokens"]["erp-key"] = Record(store.record["tokens"]["erp-key"])
    manager = jwtkeeper.TokenManager(store, Reentrant())
    with pytest.raises(TypeError, match="expected dict, got Record"):
        manager.get_token("erp")  # _is_valid refuses a dict subclass, after the callbacks ran
    assert seen == ["other", True, "needs_refresh"]
    assert not any(jwtkeeper._get_thread_lock(key).locked() for key in ("erp-key", "wms-key"))


def test_a_class_attribute_descriptor_that_deletes_the_instance_value(tmp_path: Path, registry: Any) -> None:
    store = cached_store(tmp_path)

    class Manager(jwtkeeper.TokenManager):
        @property
        def _store(self) -> Any:
            self.__dict__.clear()
            gc.collect()
            return store

    manager = Manager.__new__(Manager)  # __init__ could not set the read-only _store
    manager.__dict__.update(_registry=registry)
    assert manager.get_token("erp") == "cached"  # the registry was read before the store
    with pytest.raises(AttributeError, match="_registry"):
        manager.get_token("erp")  # the store's property emptied the instance dict
    manager.__dict__.update(_registry=registry)
    assert manager.check_token("erp")["valid"] is True
    assert not jwtkeeper._get_thread_lock("erp-key").locked()
