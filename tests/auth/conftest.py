"""Fixtures of the token manager tests: a real HTTP token server on 127.0.0.1, the real credential
store in a temporary directory and a registry of three systems served by that server."""

from __future__ import annotations

import contextlib
import faulthandler
import json
import os
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from datetime import UTC, datetime, timedelta
from pathlib import Path
from typing import Any

import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore
from tests.support.http import LocalServer, QuietHandler
from tests.support.stores import MemoryStore
from tests.support.tool_backend import SYSTEMS

__all__ = ["MemoryStore"]

WORKER = Path(__file__).with_name("worker.py")


@dataclass
class Reply:
    """How the server answers one request."""

    status: int = 200
    body: Any = None  # dict/list → JSON; bytes → as is; None → a fresh token
    delay: float = 0.0
    close: bool = False  # drop the connection without answering
    hold: threading.Event | None = None  # answer only once this is set


@dataclass
class Request:
    path: str
    headers: dict[str, str]
    body: Any
    received: float = field(default_factory=time.monotonic)


class TokenServer(LocalServer):
    """A token endpoint per system: POST /<system>/token answers {"jwt", "expires_in"}."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._queues: dict[str, list[Reply]] = {}
        self._defaults: dict[str, Reply] = {}
        self._lock = threading.Lock()
        self._issued = 0
        server = self

        class Handler(QuietHandler):
            def do_POST(self) -> None:
                body = self.read_json(lambda raw: raw)
                reply, number = server._record(self.path, dict(self.headers.items()), body)
                if reply.hold is not None:
                    reply.hold.wait(30)
                if reply.delay:
                    time.sleep(reply.delay)
                if reply.close:
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                payload = reply.body
                if payload is None:
                    system = self.path.strip("/").split("/")[0]
                    payload = {"jwt": f"{system}-jwt-{number}", "expires_in": 3600}
                try:
                    self.send_json(reply.status, payload)
                except OSError:
                    pass  # the client gave up (timeout, killed process)

        self.start(Handler)
        self.httpd.block_on_close = False

    def _record(self, path: str, headers: dict[str, str], body: Any) -> tuple[Reply, int]:
        system = path.strip("/").split("/")[0]
        with self._lock:
            self.requests.append(Request(path, headers, body))
            self._issued += 1
            queue = self._queues.get(system)
            if queue:
                return queue.pop(0), self._issued
            return self._defaults.get(system, Reply()), self._issued

    def answer(self, system: str, *replies: Reply, default: Reply | None = None) -> None:
        """Queue replies for a system's next requests; `default` answers the ones after them."""
        with self._lock:
            self._queues[system] = list(replies)
            if default is not None:
                self._defaults[system] = default

    def paths(self) -> list[str]:
        with self._lock:
            return [request.path for request in self.requests]

    def count(self, system: str | None = None) -> int:
        return sum(1 for path in self.paths() if system is None or path.startswith(f"/{system}/"))

    def wait_for_requests(self, n: int, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        while len(self.paths()) < n:
            if time.monotonic() > deadline:
                raise AssertionError(f"expected {n} requests, got {self.paths()}")
            time.sleep(0.01)


@pytest.fixture
def server() -> Iterator[TokenServer]:
    with TokenServer() as served:
        yield served


def system_records(url: str) -> list[dict[str, str]]:
    return [{"alias": s, "system_key": f"{s}-key", "url": f"{url}/{s}", "token_endpoint": "/token"} for s in SYSTEMS]


@pytest.fixture
def registry(server: TokenServer) -> SystemRegistry:
    return SystemRegistry(system_records(server.url))


@pytest.fixture
def home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    path = tmp_path / "home"
    monkeypatch.setenv("TARVIK_HOME", str(path))
    return path


@pytest.fixture
def store(home: Path) -> CredentialStore:
    return CredentialStore(home)


def iso_in(seconds: float) -> str:
    return (datetime.now(UTC) + timedelta(seconds=seconds)).isoformat()


@pytest.fixture
def logged_in(store: CredentialStore) -> CredentialStore:
    store.save_session("session-1", iso_in(3600))
    return store


@pytest.fixture
def manager(logged_in: CredentialStore, registry: SystemRegistry) -> jwtkeeper.TokenManager:
    return jwtkeeper.TokenManager(logged_in, registry)


def put_token(store: CredentialStore, system_key: str, jwt: str, expires_at: str) -> None:
    """Writes a token record with an exact expiry text through the store's own update."""
    with store._update() as record:
        record.setdefault("tokens", {})[system_key] = {"jwt": jwt, "expires_at": expires_at}


def wait_until(condition: Callable[[], bool], what: str, timeout: float = 20.0) -> None:
    """Waits for `condition` to hold (checked every few milliseconds); fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


@contextlib.contextmanager
def gil_kept_until_blocked() -> Iterator[None]:
    """While active, a running thread keeps the GIL until it blocks in a call that lets go of it,
    so a thread started meanwhile has, once `start()` returns, finished or begun such a wait. A
    wait that kept the GIL would stop every thread: faulthandler then ends the run."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
        sys.setswitchinterval(previous)


def start_blocked(call: Callable[[], Any]) -> tuple[threading.Thread, list[Any]]:
    """Starts `call` in a thread; returns when that thread has finished or let go of the GIL to
    wait (see gil_kept_until_blocked), with the list its result will be put in."""
    results: list[Any] = []
    thread = threading.Thread(target=lambda: results.append(call()), daemon=True)
    with gil_kept_until_blocked():
        thread.start()
    return thread, results


class WatchedLock:
    """A lock for the lock registry that counts the callers that have begun to acquire it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._entered = 0
        self._changed = threading.Condition()

    def acquire(self) -> bool:
        with self._changed:
            self._entered += 1
            self._changed.notify_all()
        return self._lock.acquire()

    def release(self) -> None:
        self._lock.release()

    def locked(self) -> bool:
        return self._lock.locked()

    def wait_for_callers(self, count: int, timeout: float = 20.0) -> None:
        with self._changed:
            assert self._changed.wait_for(lambda: self._entered >= count, timeout), f"{count} callers"


def flock_waiters(path: Path) -> int:
    """How many flock requests of this process are blocked on the file at `path` (/proc/locks)."""
    inode = f":{os.stat(path).st_ino} "
    with open("/proc/locks") as locks:
        return sum(1 for line in locks if "->" in line and f" {os.getpid()} " in line and inode in line)


class FixedRegistry:
    """A registry answering the same record, whatever the alias."""

    def __init__(self, record: Any) -> None:
        self.record = record

    def get(self, alias: str) -> Any:
        return self.record


def reference_state(text: str, threshold: float = 300) -> str:
    """The token state of an expiry text, computed with datetime."""
    try:
        expires = datetime.fromisoformat(text)
    except ValueError:
        return "expired"
    if expires.tzinfo is None:
        expires = expires.replace(tzinfo=UTC)
    remaining = (expires - datetime.now(UTC)).total_seconds()
    return "valid" if remaining > threshold else "needs_refresh" if remaining > 0 else "expired"


def run_worker(
    home: Path, registry_file: Path, *calls: str, threads: int = 1, start_at: float = 0.0, timeout: float = 60
) -> subprocess.Popen[str]:
    """Starts a process whose threads each call get_token for `calls` (aliases, in order)."""
    args = [sys.executable, str(WORKER), str(home), str(registry_file), str(threads), str(start_at), *calls]
    env = dict(os.environ, TARVIK_HOME=str(home))
    return subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def worker_results(process: subprocess.Popen[str], timeout: float = 60) -> list[dict[str, Any]]:
    out, err = process.communicate(timeout=timeout)
    assert process.returncode == 0, err
    results: list[dict[str, Any]] = json.loads(out)
    return results


@pytest.fixture
def registry_file(tmp_path: Path, server: TokenServer) -> Path:
    path = tmp_path / "systems.json"
    path.write_text(json.dumps(system_records(server.url)))
    return path
