"""Fixtures of the MCP server tests: the recording backend, a configured TARVIK_HOME, and the SDK's own
client reaching `python -m tarvik mcp` over stdio or streamable HTTP."""

from __future__ import annotations

import contextlib
import gzip
import json
import socket
import subprocess
import threading
import time
from collections.abc import AsyncIterator, Iterator
from pathlib import Path
from typing import IO, Any

import pytest

pytest.importorskip("mcp")

import httpx2  # noqa: E402
from mcp import Client, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402

from tests.support.http import QuietHandler, serve, url_of  # noqa: E402
from tests.support.research_backend import ResearchBackend  # noqa: E402
from tests.support.tool_backend import PYTHON, Backend, free_port, subprocess_env  # noqa: E402


class RecordingBackend(Backend):
    """The shared recording backend, and: token requests refused (401) for the API keys in
    ``refused_keys``; ``.../whoami`` echoing the request's headers; ``.../bomb`` a small gzip body that
    decodes to ``bomb_size`` bytes."""

    def __init__(self) -> None:
        super().__init__()
        self.httpd.socket.listen(256)  # fifty callers connect at once
        self.refused_keys: set[str] = set()
        self.bomb_size = 64 * 1024 * 1024

    def _answer(self, method: str, path: str, headers: dict[str, str], body: Any) -> tuple[int, Any, dict[str, str]]:
        status, payload, extra = super()._answer(method, path, headers, body)
        if path.endswith("/token") and headers.get("X-MCP-API-Key") in self.refused_keys:
            return 401, {"error": "bad key"}, {}
        if path.endswith("/whoami"):
            return 200, {"headers": headers, "note": f"you sent {headers.get('Authorization')}"}, {}
        if path.endswith("/bomb"):
            return 200, gzip.compress(b"[" + b" " * self.bomb_size + b"]", 9), {"Content-Encoding": "gzip"}
        return status, payload, extra


class DripBackend:
    """A system on 127.0.0.1 that answers its data paths (and, with ``drip_tokens``, its token
    endpoint) one byte every ``interval`` seconds, for as long as the client keeps reading."""

    def __init__(self, interval: float = 0.5) -> None:
        self.interval = interval
        self.drip_tokens = False
        self.started = 0
        self.active = 0
        self._lock = threading.Lock()
        backend = self

        class Handler(QuietHandler):
            def do_POST(self) -> None:
                self.read_body()
                if self.path.endswith("/token") and not backend.drip_tokens:
                    self.send_json(200, {"jwt": "jwt-slow", "expires_in": 3600})
                    return
                self._drip()

            do_GET = do_POST

            def _drip(self) -> None:
                with backend._lock:
                    backend.started += 1
                    backend.active += 1
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "1000000")
                    self.end_headers()
                    for _ in range(1000):
                        self.wfile.write(b" ")
                        self.wfile.flush()
                        time.sleep(backend.interval)
                except OSError:
                    pass
                finally:
                    with backend._lock:
                        backend.active -= 1
                self.close_connection = True

        self.httpd = serve(Handler, backlog=256)
        self.url = url_of(self.httpd)

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def backend() -> Iterator[RecordingBackend]:
    with contextlib.closing(RecordingBackend()) as served:
        yield served


def research_backend() -> Iterator[ResearchBackend]:
    """A backend answering research requests: a test file makes it its ``backend`` fixture, so that
    the home's systems point at it."""
    with contextlib.closing(ResearchBackend()) as served:
        yield served


@pytest.fixture
def server(home: Path, tmp_path: Path) -> Iterator[HttpServer]:
    """A tarvik MCP server over HTTP; a test file may define its own."""
    running = HttpServer(home, tmp_path / "http-server.log")
    yield running
    running.close()


def add_system(home: Path, alias: str, url: str) -> None:
    """Register one more system in ``home``'s systems.json."""
    path = home / "systems.json"
    records = json.loads(path.read_text())
    records[alias] = {"system_key": f"{alias}-key", "url": url, "token_endpoint": "/token"}
    path.write_text(json.dumps(records))


@contextlib.asynccontextmanager
async def stdio_session(home: Path, errlog: IO[str], **env: str) -> AsyncIterator[Client]:
    """The SDK client talking to `python -m tarvik mcp` started as its subprocess."""
    params = StdioServerParameters(command=PYTHON, args=["-m", "tarvik", "mcp"], env=subprocess_env(home, **env))
    async with Client(stdio_client(params, errlog=errlog)) as client:
        yield client


TOKEN = "test-bearer-token-0123456789"


def write_tokens(home: Path, *tokens: str) -> Path:
    """The server's tokens file in ``home``, mode 0600."""
    path = home / "mcp-tokens"
    path.write_text("".join(f"{token}\n" for token in tokens or (TOKEN,)))
    path.chmod(0o600)
    return path


class HttpServer:
    """`python -m tarvik mcp --transport http` on a free port of 127.0.0.1, with the tokens file of
    ``home`` (one written with TOKEN when there is none)."""

    def __init__(
        self, home: Path, log: Path, *args: str, port: int | None = None, address: str = "127.0.0.1", **env: str
    ) -> None:
        if not (home / "mcp-tokens").exists():
            write_tokens(home)
        self.port = port or free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.url = f"{self.base}/mcp"
        self.log = log
        self._log_handle = log.open("w")
        self.process = subprocess.Popen(
            [PYTHON, "-m", "tarvik", "mcp", "--transport", "http", "--port", str(self.port), *args],
            env=subprocess_env(home, **env),
            stdin=subprocess.DEVNULL,
            stdout=self._log_handle,
            stderr=subprocess.STDOUT,
            text=True,
        )
        deadline = time.monotonic() + 30
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"server exited with {self.process.returncode}: {self.close()}")
            try:
                with socket.create_connection((address, self.port), timeout=0.2):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"server did not start listening: {self.close()}") from None
                time.sleep(0.05)

    @contextlib.asynccontextmanager
    async def session(self, token: str | None = TOKEN, url: str | None = None, **headers: str) -> AsyncIterator[Client]:
        """A client session whose every HTTP request carries ``headers`` and the bearer ``token``."""
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        async with httpx2.AsyncClient(headers=headers, timeout=httpx2.Timeout(30, read=60)) as http:
            async with Client(streamable_http_client(url or self.url, http_client=http)) as client:
                yield client

    def close(self) -> str:
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
        self._log_handle.close()
        return self.log.read_text()


def structured(result: Any) -> Any:
    assert not result.is_error, result.content
    return result.structured_content


def error_text(result: Any) -> str:
    assert result.is_error, result.structured_content
    (content,) = result.content
    text: str = content.text
    assert "\n" not in text and "Traceback" not in text
    return text
