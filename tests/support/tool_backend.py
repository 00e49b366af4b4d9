"""A backend for the command and MCP server tests: per system a token endpoint and data endpoints,
served on 127.0.0.1, recording every request it receives; and a TARVIK_HOME configured for it."""

from __future__ import annotations

import json
import os
import socket
import sys
import threading
import time
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta
from pathlib import Path
from typing import Any

from tests.support.http import LocalServer, QuietHandler
from tests.support.paths import SRC

SYSTEMS = ("erp", "wms", "bi")


@dataclass
class Seen:
    method: str
    path: str
    headers: dict[str, str]
    body: Any


class Backend(LocalServer):
    """``POST /<system>/token`` issues ``jwt-<system>-<session>-<n>``; every other path under
    ``/<system>/`` echoes the request as JSON. ``status`` and ``hold`` shape the token answers."""

    def __init__(self) -> None:
        self.seen: list[Seen] = []
        self.status: dict[str, int] = {}  # token endpoint status per system
        self.hold: threading.Barrier | None = None  # token requests wait here for one another
        self.big_body = b""
        self._lock = threading.Lock()
        self._issued = 0
        backend = self

        class Handler(QuietHandler):
            def _handle(self) -> None:
                body = self.read_json(lambda raw: raw.decode("utf-8", "replace") if raw else None)
                status, payload, extra = backend._answer(self.command, self.path, dict(self.headers.items()), body)
                self.send_json(status, payload, extra)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _handle

        self.start(Handler)

    def _answer(self, method: str, path: str, headers: dict[str, str], body: Any) -> tuple[int, Any, dict[str, str]]:
        system = path.strip("/").split("/")[0]
        with self._lock:
            self.seen.append(Seen(method, path, headers, body))
            self._issued += 1
            number = self._issued
            status = self.status.get(system, 200)
        if path.endswith("/token"):
            if self.hold is not None:
                self.hold.wait(timeout=20)
            session = body.get("session_id") if isinstance(body, dict) else None
            return status, {"jwt": f"jwt-{system}-{session}-{number}", "expires_in": 3600}, {}
        if path.endswith("/big"):
            return 200, self.big_body, {}
        if path.endswith("/moved"):
            return 302, {}, {"Location": "http://example.invalid/elsewhere"}
        if path.endswith("/text"):
            return 200, b"plain words", {}
        return 200, {"method": method, "path": path, "body": body}, {}

    def requests(self, *, tokens: bool | None = None) -> list[Seen]:
        with self._lock:
            seen = list(self.seen)
        if tokens is None:
            return seen
        return [s for s in seen if s.path.endswith("/token") == tokens]


def configure_home(home: Path, backend: Backend) -> None:
    """A TARVIK_HOME whose systems.json registers the backend's systems."""
    home.mkdir(parents=True, exist_ok=True)
    records = {s: {"system_key": f"{s}-key", "url": f"{backend.url}/{s}", "token_endpoint": "/token"} for s in SYSTEMS}
    (home / "systems.json").write_text(json.dumps(records))


def subprocess_env(home: Path, **extra: str) -> dict[str, str]:
    """The environment of a ``python -m tarvik`` child: this source tree, the given home, no proxies."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and not k.startswith("TARVIK_")}
    env["PYTHONPATH"] = str(SRC)
    env["TARVIK_HOME"] = str(home)
    env.update(extra)
    return env


def login(home: Path, session_id: str = "session-local", seconds: float = 3600) -> None:
    from tarvik.auth.store import CredentialStore

    CredentialStore(home).save_session(session_id, datetime.now(UTC) + timedelta(seconds=seconds))


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port: int = sock.getsockname()[1]
        return port


def wait_for_port(port: int, process: Any, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"server exited with {process.returncode}: {process.stderr.read()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("server did not start listening")


PYTHON = sys.executable
