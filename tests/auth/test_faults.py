"""Faults during a token request: after each, another thread and another process get a token
within bounded time, so no lock is left behind."""

from __future__ import annotations

import os
import signal
import socket
import threading
from collections.abc import Callable
from pathlib import Path

import httpx
import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.exceptions import TokenFetchError
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import LOCK_NAME, CredentialStore

from .conftest import Reply, TokenServer, WatchedLock, run_worker, worker_results


def in_thread(call: Callable[[], str | None], timeout: float = 20) -> str | None:
    result: list[str | None] = []
    errors: list[BaseException] = []

    def run() -> None:
        try:
            result.append(call())
        except BaseException as error:  # reported below
            errors.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), "get_token did not finish: a lock was left held"
    if errors:
        raise errors[0]
    return result[0]


def assert_recovers(manager: jwtkeeper.TokenManager, home: Path, registry_file: Path, store: CredentialStore) -> None:
    """Another process (which must take the file lock and request) and then another thread."""
    with store._update() as record:
        record.pop("tokens", None)
    [outcome] = worker_results(run_worker(home, registry_file, "erp"), timeout=30)
    assert outcome["alias"] == "erp" and outcome["token"].startswith("erp-jwt-")
    assert in_thread(lambda: manager.get_token("erp")) == outcome["token"]
    assert not jwtkeeper._get_thread_lock("erp-key").locked()


@pytest.mark.parametrize(
    "reply, message",
    [
        (Reply(status=500), "^获取 erp-key JWT 失败: 500$"),
        (Reply(close=True), "^获取 erp-key JWT 异常: Server disconnected without sending a response.$"),
    ],
)
def test_backend_error_or_dropped_connection(
    manager: jwtkeeper.TokenManager,
    home: Path,
    registry_file: Path,
    store: CredentialStore,
    server: TokenServer,
    reply: Reply,
    message: str,
) -> None:
    server.answer("erp", reply)
    with pytest.raises(TokenFetchError, match=message):
        in_thread(lambda: manager.get_token("erp"))
    assert_recovers(manager, home, registry_file, store)


def test_backend_down(logged_in: CredentialStore, home: Path, registry_file: Path, server: TokenServer) -> None:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        dead = f"http://127.0.0.1:{probe.getsockname()[1]}"
    registry = SystemRegistry([{"alias": "erp", "system_key": "erp-key", "url": dead, "token_endpoint": "/t"}])
    manager = jwtkeeper.TokenManager(logged_in, registry)
    with pytest.raises(TokenFetchError, match="^获取 erp-key JWT 异常: .*(refused|Connect)"):
        in_thread(lambda: manager.get_token("erp"))
    registry.get("erp")["url"] = server.url + "/erp"
    registry.get("erp")["token_endpoint"] = "/token"
    assert_recovers(manager, home, registry_file, logged_in)


def test_failing_save_token(
    manager: jwtkeeper.TokenManager, home: Path, registry_file: Path, store: CredentialStore, server: TokenServer
) -> None:
    # The store's lock file replaced by a directory: loading still works, saving fails.
    (store.base_dir / LOCK_NAME).unlink()
    (store.base_dir / LOCK_NAME).mkdir()
    with pytest.raises(TokenFetchError, match="^获取 erp-key JWT 异常: .*Is a directory") as info:
        in_thread(lambda: manager.get_token("erp"))
    assert isinstance(info.value.__context__, IsADirectoryError)
    assert server.count() == 1 and "tokens" not in store.load()
    (store.base_dir / LOCK_NAME).rmdir()
    assert_recovers(manager, home, registry_file, store)


@pytest.mark.slow
def test_slow_backend_blocks_only_its_own_key_until_the_client_timeout(
    manager: jwtkeeper.TokenManager,
    home: Path,
    registry_file: Path,
    store: CredentialStore,
    server: TokenServer,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    lock = WatchedLock()
    monkeypatch.setitem(jwtkeeper._thread_locks, "erp-key", lock)
    answer = threading.Event()  # set only after the client has given up
    server.answer("erp", Reply(hold=answer))
    errors: list[BaseException] = []

    def slow() -> None:
        try:
            manager.get_token("erp")
        except TokenFetchError as error:
            errors.append(error)

    first = threading.Thread(target=slow, daemon=True)
    first.start()
    server.wait_for_requests(1)
    assert str(in_thread(lambda: manager.get_token("wms"), timeout=5)).startswith("wms-jwt-")  # other key: not blocked
    waiter_result: list[str | None] = []
    waiter = threading.Thread(target=lambda: waiter_result.append(manager.get_token("erp")), daemon=True)
    waiter.start()
    lock.wait_for_callers(2)  # same key: the waiter has begun to wait for the slow request
    assert server.count("erp") == 1 and not waiter_result
    first.join(20)
    answer.set()
    assert len(errors) == 1 and str(errors[0]).startswith("获取 erp-key JWT 异常: ")
    assert isinstance(errors[0].__context__, httpx.ReadTimeout)
    waiter.join(10)
    assert waiter_result and str(waiter_result[0]).startswith("erp-jwt-")
    assert_recovers(manager, home, registry_file, store)


@pytest.mark.slow
def test_killed_process_holding_the_file_lock(
    manager: jwtkeeper.TokenManager, home: Path, registry_file: Path, store: CredentialStore, server: TokenServer
) -> None:
    server.answer("erp", Reply(delay=30))
    victim = run_worker(home, registry_file, "erp")
    server.wait_for_requests(1, timeout=30)  # the victim holds the file lock, waiting for its answer
    assert victim.poll() is None
    os.kill(victim.pid, signal.SIGKILL)
    victim.communicate(timeout=10)
    [outcome] = worker_results(run_worker(home, registry_file, "erp"), timeout=30)
    assert outcome == {"alias": "erp", "token": "erp-jwt-2"}
    assert in_thread(lambda: manager.get_token("erp")) == "erp-jwt-2"
