"""The MCP server over streamable HTTP, driven by the SDK's own client: per-request API keys,
per-caller sessions that leave the local store alone, and the refusals of the command."""

from __future__ import annotations

import subprocess
import threading
from collections.abc import Iterator
from pathlib import Path

import anyio
import pytest

from tarvik.auth.store import CredentialStore
from tests.tool_backend import PYTHON, Backend, free_port, login, subprocess_env

from .conftest import HttpServer, error_text, structured


@pytest.fixture
def server(home: Path, tmp_path: Path) -> Iterator[HttpServer]:
    running = HttpServer(home, tmp_path / "http-server.log")
    yield running
    running.close()


def test_concurrent_callers_each_pass_their_own_key_and_session(
    home: Path, backend: Backend, server: HttpServer
) -> None:
    login(home, "session-local")
    CredentialStore(home).save_token("erp-key", "jwt-cached-locally", 3600)
    store_bytes = (home / "credentials.json").read_bytes()
    home_files = sorted(path.name for path in home.iterdir())
    # Both token requests must be in flight at once before either is answered.
    backend.hold = threading.Barrier(2)
    results: dict[str, object] = {}

    async def caller(name: str) -> None:
        async with server.session(**{"X-MCP-API-Key": f"key-{name}", "X-Tarvik-Session": f"session-{name}"}) as client:
            result = await client.call_tool("backend_request", {"alias": "erp", "path": f"data/{name}"})
            results[name] = structured(result)
            # Tools that work on the local store refuse a caller with its own session.
            assert "X-Tarvik-Session" in error_text(await client.call_tool("token_status", {}))
            assert "X-Tarvik-Session" in error_text(await client.call_tool("refresh_tokens", {}))

    async def scenario() -> None:
        async with anyio.create_task_group() as group:
            group.start_soon(caller, "a")
            group.start_soon(caller, "b")

    anyio.run(scenario)

    token_requests = backend.requests(tokens=True)
    assert len(token_requests) == 2
    for seen in token_requests:
        name = seen.body["session_id"].removeprefix("session-")
        assert seen.headers["X-MCP-API-Key"] == f"key-{name}"
    for name in "ab":
        (data,) = [seen for seen in backend.requests(tokens=False) if seen.path == f"/erp/data/{name}"]
        assert data.headers["Authorization"].startswith(f"Bearer jwt-erp-session-{name}-")
        assert results[name] == {"status": 200, "body": {"method": "GET", "path": f"/erp/data/{name}", "body": None}}
    # Neither caller read or wrote the local store: same bytes, no new (lock) files.
    assert (home / "credentials.json").read_bytes() == store_bytes
    assert sorted(path.name for path in home.iterdir()) == home_files
    log = server.close()
    assert "session-a" not in log and "jwt-erp" not in log and "Traceback" not in log


def test_without_a_session_header_the_local_login_is_used(home: Path, backend: Backend, server: HttpServer) -> None:
    login(home, "session-local")

    async def scenario() -> None:
        async with server.session(**{"X-MCP-API-Key": "key-local"}) as client:
            assert structured(await client.call_tool("refresh_tokens", {"alias": "erp"})) == {"erp": "ok"}
        async with server.session(**{"X-Tarvik-Session": ""}) as client:
            # An empty session header is refused, not taken as "use the server's login".
            assert "empty" in error_text(await client.call_tool("backend_request", {"alias": "wms", "path": "x"}))
        async with server.session() as client:
            assert structured(await client.call_tool("refresh_tokens", {"alias": "bi"})) == {"bi": "ok"}
            status = structured(await client.call_tool("token_status", {}))
            assert status["erp"]["valid"] and status["bi"]["valid"] and not status["wms"]["valid"]

    anyio.run(scenario)
    first, second = backend.requests(tokens=True)
    assert first.body == second.body == {"session_id": "session-local"}
    assert first.headers["X-MCP-API-Key"] == "key-local"
    assert "X-MCP-API-Key" not in second.headers
    assert set(CredentialStore(home).load()["tokens"]) == {"erp-key", "bi-key"}


@pytest.mark.parametrize("host", ["0.0.0.0", "192.0.2.10", "example.invalid"])
def test_a_non_loopback_host_needs_allow_remote(home: Path, host: str) -> None:
    done = subprocess.run(
        [PYTHON, "-m", "tarvik", "mcp", "--transport", "http", "--host", host, "--port", str(free_port())],
        capture_output=True,
        text=True,
        env=subprocess_env(home),
        timeout=60,
        check=False,
    )
    assert done.returncode == 2
    assert len(done.stderr.splitlines()) == 1 and "--allow-remote" in done.stderr


def test_without_the_sdk_the_command_says_how_to_install_it(home: Path) -> None:
    code = "import sys; sys.modules['mcp'] = None; from tarvik.cli import main; sys.exit(main(['mcp']))"
    done = subprocess.run(
        [PYTHON, "-c", code], capture_output=True, text=True, env=subprocess_env(home), timeout=60, check=False
    )
    assert done.returncode == 2
    assert len(done.stderr.splitlines()) == 1 and "pip install 'tarvik[mcp]'" in done.stderr
