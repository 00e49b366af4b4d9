"""Token manager timings: the cache-hit path of get_token next to the same hit written in plain
Python and next to the Python calls it is built from, check_token, and get_token_by_session
against a local token server.

    PYTHONPATH=src python3 bench/token/bench_token.py [--quick]
"""

from __future__ import annotations

import statistics
import sys
import tempfile
import threading
import timeit
from collections.abc import Callable
from datetime import UTC, datetime, timedelta
from http.server import ThreadingHTTPServer
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from tarvik.auth.core import jwtkeeper  # noqa: E402
from tarvik.auth.registry import SystemRegistry  # noqa: E402
from tarvik.auth.store import CredentialStore  # noqa: E402
from tests.support.http import QuietHandler, serve, url_of  # noqa: E402
from tests.support.stores import MemoryStore  # noqa: E402

QUICK = "--quick" in sys.argv


# The lock registry of the native module, as a pure-Python module would hold it in its globals.
_thread_locks = jwtkeeper._thread_locks
_thread_locks_mutex = jwtkeeper._thread_locks_mutex
REFRESH_THRESHOLD = jwtkeeper.REFRESH_THRESHOLD


def _get_thread_lock(key: str) -> Any:
    with _thread_locks_mutex:
        if key not in _thread_locks:
            _thread_locks[key] = threading.Lock()
        return _thread_locks[key]


class PythonTokenManager:
    """The cache hit of get_token written in plain Python: the same steps, on the same store,
    registry and thread locks (the miss path is not measured and left out)."""

    def __init__(self, store: Any, registry: Any) -> None:
        self._store = store
        self._registry = registry

    def token_status(self, token_data: dict[str, Any]) -> str:
        if "expires_at" not in token_data:
            return "expired"
        try:
            expires = datetime.fromisoformat(token_data["expires_at"])
        except ValueError:
            return "expired"
        if expires.tzinfo is None:
            expires = expires.replace(tzinfo=UTC)
        remaining = (expires - datetime.now(UTC)).total_seconds()
        if remaining > REFRESH_THRESHOLD:
            return "valid"
        return "needs_refresh" if remaining > 0 else "expired"

    def _is_valid(self, token_data: dict[str, Any]) -> bool:
        return self.token_status(token_data) == "valid"

    def get_token(self, alias: str) -> str | None:
        system = self._registry.get(alias)
        system_key = system["system_key"]
        with _get_thread_lock(system_key):
            data = self._store.load() or {}
            token_data = data.get("tokens", {}).get(system_key)
            if token_data and self._is_valid(token_data):
                return token_data["jwt"]
            raise NotImplementedError("only the cache hit is written here")


def per_call(function: Callable[[], object], number: int, repeat: int = 7) -> float:
    """Best of `repeat` runs, in microseconds per call."""
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number * 1e6


def side_by_side(
    statements: list[str], names: dict[str, Any], number: int, repeat: int = 31
) -> list[tuple[float, float]]:
    """(best, median) of `repeat` runs of each statement, microseconds per run of it. A statement is
    timed as timeit compiles it, inside its loop, so no call of a wrapper is counted with it. The
    runs are interleaved and their order turns each round, so that a busy moment of the machine
    weighs on all of them alike."""
    timers = [timeit.Timer(statement, globals=names) for statement in statements]
    samples: list[list[float]] = [[] for _ in timers]
    for round_index in range(repeat):
        order = list(range(len(timers)))
        shift = round_index % len(order)
        for index in order[shift:] + order[:shift]:
            samples[index].append(timers[index].timeit(number=number) / number * 1e6)
    return [(min(runs), statistics.median(runs)) for runs in samples]


def start_server() -> tuple[ThreadingHTTPServer, str]:
    class Handler(QuietHandler):
        def do_POST(self) -> None:
            self.read_body()
            self.send_json(200, {"jwt": "bench-token", "expires_in": 3600})

    server = serve(Handler, poll=0.05)
    return server, url_of(server)


def main() -> None:
    number = 20_000 if QUICK else 200_000
    server, url = start_server()
    home = Path(tempfile.mkdtemp(prefix="tarvik-bench-"))
    systems = [{"alias": a, "system_key": a, "url": url, "token_endpoint": "/token"} for a in ("erp", "wms", "bi")]
    registry = SystemRegistry(systems)
    expires = (datetime.now(UTC) + timedelta(hours=2)).isoformat()
    session_expires = (datetime.now(UTC) + timedelta(days=1)).isoformat()

    file_store = CredentialStore(home)
    file_store.save_session("bench-session", session_expires)
    for system in systems:
        file_store.save_token(system["system_key"], f"{system['alias']}-token", 7200)
    memory_store = MemoryStore(
        home,
        {
            "session_id": "bench-session",
            "session_expires_at": session_expires,
            "tokens": {s["system_key"]: {"jwt": f"{s['alias']}-token", "expires_at": expires} for s in systems},
        },
    )

    version = sys.version.split()[0]
    print(f"Python {version}: get_token cache hit ({number // 5} calls per run, 31 interleaved runs), µs per call")
    for label, store in (("in-memory store", memory_store), ("real store (file)", file_store)):
        manager = jwtkeeper.TokenManager(store, registry)
        python_manager = PythonTokenManager(store, registry)
        assert manager.get_token("erp") == python_manager.get_token("erp") == "erp-token"
        calls = number if store is memory_store else number // 20
        # The two lock acquire/release pairs a hit must take (the registry mutex for the lookup,
        # then the system's lock) and the two calls into the store and registry, all from Python.
        mutex, key_lock = _thread_locks_mutex, _thread_locks["erp"]
        names = {"registry": registry, "store": store, "mutex": mutex, "key_lock": key_lock}
        names |= {"manager": manager, "python_manager": python_manager}
        (parts, parts_median), (python_hit, python_median), (hit, hit_median) = side_by_side(
            [
                "registry.get('erp'); store.load(); mutex.acquire(); mutex.release(); "
                "key_lock.acquire(); key_lock.release()",
                "python_manager.get_token('erp')",
                "manager.get_token('erp')",
            ],
            names,
            calls // 5,
        )
        print(f"  {label}                                        best   median")
        print(f"    the same hit in plain Python:                      {python_hit:8.3f} {python_median:8.3f}")
        print(f"    registry.get + store.load + 2 lock pairs, Python:  {parts:8.3f} {parts_median:8.3f}")
        print(f"    get_token:                                         {hit:8.3f} {hit_median:8.3f}")
        print(
            f"    get_token / plain-Python hit:                      {hit / python_hit:8.3f}x"
            f" {hit_median / python_median:7.3f}x"
        )
        print(
            f"    get_token / registry.get + store.load + locks:     {hit / parts:8.3f}x"
            f" {hit_median / parts_median:7.3f}x"
        )

    manager = jwtkeeper.TokenManager(memory_store, registry)
    check = per_call(lambda: manager.check_token("erp"), number)
    print(f"check_token, in-memory store:            {check:8.3f} us per call")
    manager = jwtkeeper.TokenManager(file_store, registry)
    check = per_call(lambda: manager.check_token("erp"), number // 20)
    print(f"check_token, real store:                 {check:8.3f} us per call")

    requests = 20 if QUICK else 100
    session = per_call(lambda: manager.get_token_by_session("caller-session", "wms"), requests, repeat=3)
    post = per_call(
        lambda: jwtkeeper.httpx.post(url + "/token", json={"session_id": "s"}, headers=None, timeout=10).json(),
        requests,
        repeat=3,
    )
    print(f"get_token_by_session, local server:      {session / 1000:8.3f} ms per call")
    print(f"  httpx.post + json() alone, same server: {post / 1000:8.3f} ms per call")
    server.shutdown()


if __name__ == "__main__":
    main()
