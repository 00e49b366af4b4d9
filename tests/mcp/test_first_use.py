"""What a new user of the server meets first: a loopback server reached as localhost, options that
need HTTP given to a stdio server, and the message when the MCP extra is missing."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import anyio
import httpx
import pytest

from tarvik.mcp.access import transport_security
from tests.support.mcp_messages import initialize_message
from tests.support.tool_backend import PYTHON, login, subprocess_env

from .conftest import TOKEN, HttpServer, RecordingBackend, structured

README = Path(__file__).resolve().parents[2] / "README.md"
HEADERS = {
    "Accept": "application/json, text/event-stream",
    "Content-Type": "application/json",
    "Authorization": f"Bearer {TOKEN}",
}


@pytest.mark.parametrize(
    ("bound", "accepted", "refused"),
    [
        (
            "127.0.0.1",
            ["127.0.0.1:8123", "localhost:8123"],
            ["localhost:8124", "127.0.0.2:8123", "evil.localhost:8123"],
        ),
        ("::1", ["[::1]:8123", "localhost:8123"], ["127.0.0.1:8123", "localhost"]),
        ("localhost", ["localhost:8123", "127.0.0.1:8123", "[::1]:8123"], ["evil.example:8123"]),
        ("192.0.2.7", ["192.0.2.7:8123"], ["localhost:8123", "127.0.0.1:8123"]),  # not loopback
        ("0.0.0.0", ["0.0.0.0:8123"], ["localhost:8123"]),
    ],
)
def test_a_loopback_server_answers_to_localhost_and_its_own_address(
    bound: str, accepted: list[str], refused: list[str]
) -> None:
    settings = transport_security(bound, 8123)
    assert settings.allowed_hosts is not None and settings.allowed_origins is not None
    assert all(host in settings.allowed_hosts for host in accepted)
    assert not any(host in settings.allowed_hosts for host in refused)
    assert all(f"http://{host}" in settings.allowed_origins for host in accepted)


def test_a_client_configured_with_localhost_reaches_the_default_server(
    home: Path, tmp_path: Path, backend: RecordingBackend
) -> None:
    login(home)
    server = HttpServer(home, tmp_path / "server.log", "--own-login")
    try:
        local = f"localhost:{server.port}"
        with httpx.Client(timeout=30) as client:
            message = initialize_message("curl")
            answer = client.post(server.url, json=message, headers=dict(HEADERS, Host=local, Origin=f"http://{local}"))
            assert answer.status_code == 200
            assert client.post(server.url, json=message, headers=dict(HEADERS, Host="evil.example")).status_code == 421

        async def scenario() -> None:
            async with server.session(url=f"http://{local}/mcp") as client:
                assert (
                    structured(await client.call_tool("backend_request", {"alias": "erp", "path": "x"}))["status"]
                    == 200
                )

        anyio.run(scenario)
    finally:
        server.close()


@pytest.mark.parametrize(
    ("options", "named"),
    [
        (["--port", "8000"], "--port"),
        (["--host", "127.0.0.1"], "--host"),
        (["--own-login"], "--own-login"),
        (["--allowed-host", "a.example"], "--allowed-host"),
        (["--tokens-file", "x", "--allow-remote"], "--allow-remote, --tokens-file"),
        (
            ["--transport", "stdio", "--port", "9000", "--allowed-origin", "https://a.example"],
            "--port, --allowed-origin",
        ),
    ],
)
def test_options_of_http_mode_are_refused_in_stdio_mode(home: Path, options: list[str], named: str) -> None:
    done = subprocess.run(
        [PYTHON, "-m", "tarvik", "mcp", *options],
        capture_output=True,
        text=True,
        env=subprocess_env(home),
        stdin=subprocess.DEVNULL,
        timeout=60,
        check=False,
    )
    assert done.returncode == 2 and done.stdout == ""
    (line,) = done.stderr.splitlines()
    assert named in line and "--transport http" in line


def test_the_missing_extra_is_named_as_the_readme_installs_it(home: Path) -> None:
    blocked = "import sys; sys.modules['mcp'] = None; from tarvik.cli import main; sys.exit(main(['mcp']))"
    done = subprocess.run(
        [sys.executable, "-c", blocked],
        capture_output=True,
        text=True,
        env=subprocess_env(home),
        timeout=60,
        check=False,
    )
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    (command,) = re.findall(r"pip install '[^']+'", line)
    assert command in README.read_text()


@pytest.mark.parametrize(
    ("variable", "value"),
    [("TARVIK_MCP_INLINE_BYTES", "16k"), ("TARVIK_MCP_KEEP_HOURS", "0"), ("TARVIK_MCP_KEEP_MAX_MB", "-1")],
)
def test_a_bad_setting_of_kept_responses_stops_the_start_in_one_line(home: Path, variable: str, value: str) -> None:
    done = subprocess.run(
        [PYTHON, "-m", "tarvik", "mcp"],
        capture_output=True,
        text=True,
        env=subprocess_env(home, **{variable: value}),
        stdin=subprocess.DEVNULL,
        timeout=60,
        check=False,
    )
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    assert variable in line and repr(value) in line
