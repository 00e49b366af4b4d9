"""Token manager timings: the cache-hit path of get_token next to the Python calls it is built
from, check_token, and get_token_by_session against a local token server.

    PYTHONPATH=src python3 bench/token/bench_token.py [--quick]
"""

from __future__ import annotations

import functools
import json
import sys
import tempfile
import threading
import timeit
from collections.abc import Callable
from datetime import UTC, datetime, timedelta
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

from tarvik.auth.core import jwtkeeper
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore

QUICK = "--quick" in sys.argv


class MemoryStore:
    """A credential store held in memory."""

    def __init__(self, base_dir: Path, record: dict[str, Any]) -> None:
        self.base_dir = base_dir
        self.record = record

    def load(self) -> dict[str, Any]:
        return self.record

    def save_token(self, system_key: str, jwt: Any, expires_in: float) -> None:
        expires_at = (datetime.now(UTC) + timedelta(seconds=expires_in)).isoformat()
        self.record.setdefault("tokens", {})[system_key] = {"jwt": jwt, "expires_at": expires_at}


def per_call(function: Callable[[], object], number: int, repeat: int = 7) -> float:
    """Best of `repeat` runs, in microseconds per call."""
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number * 1e6


def start_server() -> tuple[ThreadingHTTPServer, str]:
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format: str, *args: Any) -> None:
            pass

        def do_POST(self) -> None:
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            data = json.dumps({"jwt": "bench-token", "expires_in": 3600}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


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

    print(f"get_token cache hit ({number} calls per run, best of 7), microseconds per call")
    for label, store in (("in-memory store", memory_store), ("real store (file)", file_store)):
        manager = jwtkeeper.TokenManager(store, registry)
        assert manager.get_token("erp") == "erp-token"
        calls = number if store is memory_store else number // 20
        direct = per_call(lambda: (registry.get("erp"), store.load()), calls)  # noqa: B023
        # The same two Python calls made from native code (functools.partial calls them through the
        # C API, as get_token must): the floor below which no native get_token can go.
        get, load = functools.partial(registry.get, "erp"), functools.partial(store.load)
        from_c = per_call(lambda: (get(), load()), calls)  # noqa: B023
        hit = per_call(lambda: manager.get_token("erp"), calls)  # noqa: B023
        # The two locks a hit must take (the registry mutex for the lookup, then the system's lock).
        mutex, key_lock = jwtkeeper._thread_locks_mutex, jwtkeeper._thread_locks["erp"]
        locks = per_call(lambda: (mutex.acquire(), mutex.release(), key_lock.acquire(), key_lock.release()), calls)  # noqa: B023
        print(f"  {label}")
        print(f"    registry.get + store.load from Python:    {direct:8.3f}")
        print(f"    the same two calls made from native code: {from_c:8.3f}   ({from_c / direct:4.2f}x)")
        print(f"    the two lock acquire/release pairs alone: {locks:8.3f}   ({locks / direct:4.2f}x)")
        print(f"    get_token:                                {hit:8.3f}   ({hit / direct:4.2f}x)")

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
