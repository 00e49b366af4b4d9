"""The MCP server over streamable HTTP, driven by the SDK's own client and by plain HTTP requests:
bearer tokens, the caller's own session and API key, redacted results, DNS-rebinding protection,
start-up refusals, and the server's own login on loopback."""

from __future__ import annotations

import os
import socket
import stat
import subprocess
from pathlib import Path

import anyio
import httpx
import pytest

from tarvik.auth.store import CredentialStore
from tests.support.mcp_messages import backend_request_call, initialize_message
from tests.support.tool_backend import PYTHON, free_port, login, subprocess_env

from .conftest import TOKEN, HttpServer, RecordingBackend, error_text, structured, write_tokens

INITIALIZE = initialize_message("curl")
CALL = backend_request_call("whoami")
JSON_HEADERS = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}


def run_tarvik(home: Path, *args: str, timeout: float = 60, **env: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [PYTHON, "-m", "tarvik", "mcp", *args],
        capture_output=True,
        text=True,
        env=subprocess_env(home, **env),
        timeout=timeout,
        check=False,
    )


def test_a_request_without_a_valid_bearer_token_reaches_nothing(
    home: Path, backend: RecordingBackend, server: HttpServer
) -> None:
    login(home, "session-local")
    refused = [None, "", "Bearer", "Bearer wrong-token", f"Basic {TOKEN}", f"Bearer {TOKEN}x", f"Bearer {TOKEN[:-1]}"]
    for authorization in refused:
        headers = dict(JSON_HEADERS, **{"X-Tarvik-Session": "session-a"})
        if authorization is not None:
            headers["Authorization"] = authorization
        for message in (INITIALIZE, CALL):
            answer = httpx.post(server.url, json=message, headers=headers, timeout=30)
            assert answer.status_code == 401, authorization
            assert answer.headers["WWW-Authenticate"].startswith("Bearer")
    assert backend.requests() == []
    # The load balancer's probe needs no token.
    assert httpx.get(f"{server.base}/healthz", timeout=30).json() == {"status": "ok"}
    # The right token is let through (a tool call needs no initialize: the server is stateless).
    headers = dict(JSON_HEADERS, Authorization=f"Bearer {TOKEN}", **{"X-Tarvik-Session": "session-a"})
    answer = httpx.post(server.url, json=CALL, headers=headers, timeout=30)
    assert answer.status_code == 200 and answer.json()["result"]["structuredContent"]["status"] == 200


def test_callers_bring_their_own_session_and_key(home: Path, backend: RecordingBackend, server: HttpServer) -> None:
    login(home, "session-local")
    CredentialStore(home).save_token("erp-key", "jwt-cached-locally", 3600)
    store_bytes = (home / "credentials.json").read_bytes()
    home_files = sorted(path.name for path in home.iterdir())
    backend.refused_keys = {"key-b"}
    callers = 50

    async def caller(number: int) -> None:
        headers = {"X-MCP-API-Key": f"key-{number}", "X-Tarvik-Session": f"session-{number}"}
        async with server.session(**headers) as client:
            result = structured(await client.call_tool("backend_request", {"alias": "erp", "path": f"data/{number}"}))
            assert result["body"]["path"] == f"/erp/data/{number}"

    async def scenario() -> None:
        with anyio.fail_after(120):
            async with anyio.create_task_group() as group:
                for number in range(callers):
                    group.start_soon(caller, number)
            # A caller whose key the backend refuses stays refused after others were served.
            async with server.session(**{"X-MCP-API-Key": "key-b", "X-Tarvik-Session": "session-0"}) as client:
                text = error_text(await client.call_tool("backend_request", {"alias": "erp", "path": "data/b"}))
                assert "401" in text and "session-0" not in text
            # Without a session: refused, nothing sent.
            for headers in ({}, {"X-MCP-API-Key": "key-1"}, {"X-Tarvik-Session": ""}):
                async with server.session(**headers) as client:
                    before = len(backend.requests())
                    for tool, arguments in (
                        ("backend_request", {"alias": "erp", "path": "x"}),
                        ("export_xlsx", {"rows": [], "scenario": "keyword-miner", "output_name": "a.xlsx"}),
                    ):
                        assert "X-Tarvik-Session" in error_text(await client.call_tool(tool, arguments))
                    assert len(backend.requests()) == before
            # The tools on the server's own login are refused over HTTP, session or not.
            async with server.session(**{"X-Tarvik-Session": "session-1"}) as client:
                for tool in ("token_status", "refresh_tokens"):
                    assert "--own-login" in error_text(await client.call_tool(tool, {}))

    anyio.run(scenario)
    token_requests = backend.requests(tokens=True)
    assert len(token_requests) == callers + 1
    for seen in token_requests:
        number = seen.body["session_id"].removeprefix("session-")
        expected_key = "key-b" if seen.headers.get("X-MCP-API-Key") == "key-b" else f"key-{number}"
        assert seen.headers["X-MCP-API-Key"] == expected_key
    data_requests = [seen for seen in backend.requests(tokens=False)]
    assert len(data_requests) == callers
    for seen in data_requests:
        number = seen.path.rsplit("/", 1)[1]
        assert seen.headers["Authorization"].startswith(f"Bearer jwt-erp-session-{number}-")
    # No caller read or wrote the server's store, and no workbook was written.
    assert (home / "credentials.json").read_bytes() == store_bytes
    assert sorted(path.name for path in home.iterdir()) == home_files
    log = server.close()
    assert "session-1" not in log and "jwt-erp" not in log and "Traceback" not in log


def test_results_never_carry_the_jwt_or_the_session(home: Path, backend: RecordingBackend, server: HttpServer) -> None:
    async def scenario() -> None:
        async with server.session(**{"X-Tarvik-Session": "sess-secret-1"}) as client:
            result = structured(await client.call_tool("backend_request", {"alias": "erp", "path": "whoami"}))
            # A backend that reflects the request hands back neither secret.
            assert result["body"]["headers"]["Authorization"] == "Bearer [redacted]"
            assert result["body"]["note"] == "you sent Bearer [redacted]"
            assert "jwt-erp" not in str(result) and "sess-secret-1" not in str(result)
            echoed = structured(
                await client.call_tool(
                    "backend_request",
                    {"alias": "erp", "path": "echo", "method": "POST", "body": {"sess-secret-1": ["sess-secret-1"]}},
                )
            )
            assert echoed["body"]["body"] == {"[redacted]": ["[redacted]"]}

    anyio.run(scenario)


def test_compressed_responses_are_capped_as_received_and_decoded(
    home: Path, backend: RecordingBackend, server: HttpServer
) -> None:
    async def scenario() -> None:
        async with server.session(**{"X-Tarvik-Session": "session-s"}) as client:
            bomb = {"alias": "erp", "path": "bomb", "keep": False}
            assert "exceeds" in error_text(await client.call_tool("backend_request", bomb))
            backend.bomb_size = 1000
            assert structured(await client.call_tool("backend_request", {"alias": "erp", "path": "bomb"})) == {
                "status": 200,
                "body": [],
            }

    anyio.run(scenario)


@pytest.mark.parametrize("host", ["127.0.0.2", "LOCALHOST", "127.0.0.1"])
def test_dns_rebinding_protection_on_every_loopback_host(home: Path, tmp_path: Path, host: str) -> None:
    address = "127.0.0.2" if host == "127.0.0.2" else "127.0.0.1"
    running = HttpServer(home, tmp_path / "server.log", "--host", host, address=address)
    url = f"http://{address}:{running.port}/mcp"
    bound = f"{host.lower()}:{running.port}"
    headers = dict(JSON_HEADERS, Authorization=f"Bearer {TOKEN}")
    try:
        with httpx.Client(timeout=30) as client:
            assert client.post(url, json=INITIALIZE, headers=dict(headers, Host="evil.example")).status_code == 421
            answer = client.post(url, json=INITIALIZE, headers=dict(headers, Host=bound, Origin="http://evil.example"))
            assert answer.status_code == 403
            answer = client.post(url, json=INITIALIZE, headers=dict(headers, Host=bound, Origin=f"http://{bound}"))
            assert answer.status_code == 200
            # Stateless: no session id handed out, nothing to keep.
            assert "mcp-session-id" not in answer.headers
    finally:
        running.close()


def test_allow_remote_takes_its_host_and_origin_values(home: Path, tmp_path: Path) -> None:
    running = HttpServer(
        home,
        tmp_path / "server.log",
        "--host",
        "0.0.0.0",
        "--allow-remote",
        "--allowed-host",
        "MCP.example.com",
        "--allowed-origin",
        "https://mcp.example.com",
    )
    headers = dict(JSON_HEADERS, Authorization=f"Bearer {TOKEN}")
    try:
        with httpx.Client(timeout=30) as client:
            good = dict(headers, Host="mcp.example.com", Origin="https://mcp.example.com")
            assert client.post(running.url, json=INITIALIZE, headers=good).status_code == 200
            assert client.post(running.url, json=INITIALIZE, headers=dict(good, Host="evil.example")).status_code == 421
            bad_origin = dict(good, Origin="https://evil.example")
            assert client.post(running.url, json=INITIALIZE, headers=bad_origin).status_code == 403
    finally:
        running.close()


def test_own_login_serves_callers_without_a_session_on_loopback(
    home: Path, backend: RecordingBackend, tmp_path: Path
) -> None:
    login(home, "session-local")
    running = HttpServer(home, tmp_path / "server.log", "--own-login")

    async def scenario() -> None:
        async with running.session() as client:
            assert structured(await client.call_tool("refresh_tokens", {"alias": "bi"})) == {"bi": "ok"}
            status = structured(await client.call_tool("token_status", {}))
            assert status["bi"]["valid"] and not status["wms"]["valid"]
            result = structured(await client.call_tool("backend_request", {"alias": "bi", "path": "whoami"}))
            assert result["body"]["headers"]["Authorization"] == "Bearer [redacted]"
        async with running.session(**{"X-MCP-API-Key": "key-a"}) as client:
            # A keyed caller's token is requested for it alone and never cached for the others.
            structured(await client.call_tool("backend_request", {"alias": "erp", "path": "x"}))
            assert "X-MCP-API-Key" in error_text(await client.call_tool("refresh_tokens", {"alias": "erp"}))
        async with running.session() as client:
            structured(await client.call_tool("backend_request", {"alias": "erp", "path": "y"}))

    try:
        anyio.run(scenario)
    finally:
        running.close()
    keyed = [seen for seen in backend.requests(tokens=True) if seen.headers.get("X-MCP-API-Key") == "key-a"]
    assert len(keyed) == 1
    (plain,) = [seen for seen in backend.requests(tokens=False) if seen.path == "/erp/y"]
    (cached,) = [seen for seen in backend.requests(tokens=False) if seen.path == "/erp/x"]
    assert plain.headers["Authorization"] != cached.headers["Authorization"]
    assert set(CredentialStore(home).load()["tokens"]) == {"bi-key", "erp-key"}


@pytest.mark.parametrize(
    ("args", "words"),
    [
        (["--host", "0.0.0.0"], "--allow-remote"),
        (["--host", "example.invalid"], "--allow-remote"),
        (["--host", "[::1]"], "--host"),
        (["--own-login", "--host", "0.0.0.0", "--allow-remote"], "--own-login"),
        (["--own-login", "--host", "192.0.2.10"], "--allow-remote"),
        (["--port", "0"], "--port"),
    ],
)
def test_bad_options_end_in_one_line_with_status_2(home: Path, args: list[str], words: str) -> None:
    write_tokens(home)
    done = run_tarvik(home, "--transport", "http", *([] if "--port" in args else ["--port", str(free_port())]), *args)
    assert done.returncode == 2, done.stderr
    assert len(done.stderr.splitlines()) == 1 and words in done.stderr


@pytest.mark.parametrize(
    ("name", "value"),
    [("TARVIK_BACKEND_TIMEOUT", "0"), ("TARVIK_MCP_MAX_CALLS", "1.5"), ("TARVIK_EXPORT_QUOTA_MB", "lots")],
)
def test_bad_settings_end_in_one_line_with_status_2(home: Path, name: str, value: str) -> None:
    write_tokens(home)
    done = run_tarvik(home, "--transport", "http", "--port", str(free_port()), **{name: value})
    assert done.returncode == 2
    assert len(done.stderr.splitlines()) == 1 and name in done.stderr


def test_a_port_in_use_ends_in_one_line_with_status_1(home: Path) -> None:
    write_tokens(home)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        done = run_tarvik(home, "--transport", "http", "--port", str(taken.getsockname()[1]))
    assert done.returncode == 1
    assert len(done.stderr.splitlines()) == 1 and "cannot listen" in done.stderr


def test_the_tokens_file_must_be_the_users_own_and_private(home: Path, tmp_path: Path) -> None:
    tokens = write_tokens(home)
    for mode in (0o644, 0o640, 0o700):
        tokens.chmod(mode)
        done = run_tarvik(home, "--transport", "http", "--port", str(free_port()))
        assert done.returncode == 2 and len(done.stderr.splitlines()) == 1 and "0600" in done.stderr
    tokens.chmod(0o600)
    if os.geteuid() == 0:
        os.chown(tokens, 65534, 65534)
        done = run_tarvik(home, "--transport", "http", "--port", str(free_port()))
        assert done.returncode == 2 and "owned" in done.stderr
    link = home / "linked-tokens"
    link.symlink_to(tokens)
    done = run_tarvik(home, "--transport", "http", "--port", str(free_port()), "--tokens-file", str(link))
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1


def test_a_missing_tokens_file_is_made_with_one_secret_token(home: Path, tmp_path: Path) -> None:
    running = HttpServer(home, tmp_path / "server.log", "--tokens-file", str(home / "made" / "tokens"))
    path = home / "made" / "tokens"
    try:
        (token,) = path.read_text().split()
        assert stat.S_IMODE(path.stat().st_mode) == 0o600 and len(token) >= 32
        assert httpx.get(f"{running.base}/healthz", timeout=30).status_code == 200

        async def scenario() -> None:
            async with running.session(token=token, **{"X-Tarvik-Session": "session-s"}) as client:
                assert {tool.name for tool in (await client.list_tools()).tools} >= {"backend_request"}

        anyio.run(scenario)
    finally:
        log = running.close()
    assert str(path) in log and token not in log
