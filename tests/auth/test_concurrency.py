"""Two-layer locking: threads of one process and several processes ask for tokens at once."""

from __future__ import annotations

import json
import threading
import time
from pathlib import Path

import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore

from .conftest import Reply, TokenServer, WatchedLock, run_worker, worker_results


def ask_from_threads(manager: jwtkeeper.TokenManager, alias: str, count: int) -> list[str | None]:
    barrier = threading.Barrier(count)
    results: list[str | None] = []

    def run() -> None:
        barrier.wait(10)
        results.append(manager.get_token(alias))

    threads = [threading.Thread(target=run) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads)
    return results


def test_sixteen_threads_on_an_empty_cache_send_one_request(
    manager: jwtkeeper.TokenManager, server: TokenServer
) -> None:
    server.answer("erp", default=Reply(delay=0.2))
    assert ask_from_threads(manager, "erp", 16) == ["erp-jwt-1"] * 16
    assert server.count() == 1


def test_short_lifetime_makes_every_waiter_request(manager: jwtkeeper.TokenManager, server: TokenServer) -> None:
    server.answer("erp", default=Reply(body={"jwt": "short", "expires_in": 300}))
    assert ask_from_threads(manager, "erp", 4) == ["short"] * 4
    assert server.count() == 4


def test_different_systems_proceed_in_parallel(manager: jwtkeeper.TokenManager, server: TokenServer) -> None:
    answer_erp = threading.Event()
    server.answer("erp", Reply(hold=answer_erp))
    slow = threading.Thread(target=manager.get_token, args=("erp",))
    slow.start()
    try:
        server.wait_for_requests(1)  # erp's thread and file locks are held until its answer comes
        assert manager.get_token("wms") == "wms-jwt-2"
        assert slow.is_alive() and server.count("erp") == 1
    finally:
        answer_erp.set()
        slow.join(10)
    assert manager.check_token("erp")["valid"] is True


def test_a_second_caller_waits_for_the_first_and_takes_its_token(
    manager: jwtkeeper.TokenManager, server: TokenServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    lock = WatchedLock()
    monkeypatch.setitem(jwtkeeper._thread_locks, "erp-key", lock)
    answer = threading.Event()
    server.answer("erp", Reply(hold=answer))
    first = threading.Thread(target=manager.get_token, args=("erp",))
    first.start()
    server.wait_for_requests(1)
    second_result: list[str | None] = []
    second = threading.Thread(target=lambda: second_result.append(manager.get_token("erp")))
    second.start()
    lock.wait_for_callers(2)  # the second caller has begun to wait for the key's lock
    assert server.count() == 1 and not second_result
    answer.set()
    first.join(10)
    second.join(10)
    assert second_result == ["erp-jwt-1"] and server.count() == 1


@pytest.mark.slow
def test_four_processes_of_four_threads_send_one_request(
    home: Path, registry_file: Path, server: TokenServer, logged_in: CredentialStore
) -> None:
    server.answer("erp", default=Reply(delay=0.3))
    start_at = time.time() + 1.5
    workers = [run_worker(home, registry_file, "erp", threads=4, start_at=start_at) for _ in range(4)]
    results = [outcome for worker in workers for outcome in worker_results(worker)]
    assert results == [{"alias": "erp", "token": "erp-jwt-1"}] * 16
    assert server.count() == 1


@pytest.mark.slow
def test_load_eight_processes_of_eight_threads_three_systems(
    home: Path, registry_file: Path, server: TokenServer, logged_in: CredentialStore
) -> None:
    for system in ("erp", "wms", "bi"):
        server.answer(system, default=Reply(delay=0.2))
    start_at = time.time() + 2.5
    workers = [run_worker(home, registry_file, "erp", "wms", "bi", threads=8, start_at=start_at) for _ in range(8)]
    results = [outcome for worker in workers for outcome in worker_results(worker, timeout=120)]
    assert len(results) == 8 * 8 * 3
    tokens = {(r["alias"], r.get("token")) for r in results}
    issued = {path.split("/")[1] for path in server.paths()}
    assert sorted(server.paths()) == ["/bi/token", "/erp/token", "/wms/token"]
    assert issued == {"erp", "wms", "bi"}
    assert {alias for alias, _ in tokens} == {"erp", "wms", "bi"} and len(tokens) == 3
    assert all(token is not None and token.startswith(f"{alias}-jwt-") for alias, token in tokens)
    record = json.loads(logged_in.path.read_text())  # valid JSON, all three tokens kept
    assert {key: value["jwt"] for key, value in record["tokens"].items()} == {
        f"{alias}-key": token for alias, token in tokens
    }
    assert record["session_id"] == "session-1"


def test_registry_file_matches_fixture(registry_file: Path, registry: SystemRegistry) -> None:
    assert SystemRegistry.from_file(registry_file).list_all() == registry.list_all()
