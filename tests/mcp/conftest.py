"""Fixtures of the MCP server tests: the recording backend, a configured TARVIK_HOME, and the SDK's own
client reaching `python -m tarvik mcp` over stdio or streamable HTTP."""

from __future__ import annotations

import contextlib
import subprocess
from collections.abc import AsyncIterator, Iterator
from pathlib import Path
from typing import IO, Any

import pytest

pytest.importorskip("mcp")

import httpx2  # noqa: E402
from mcp import Client, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402

from tests.tool_backend import PYTHON, Backend, configure_home, free_port, subprocess_env, wait_for_port  # noqa: E402


@pytest.fixture
def backend() -> Iterator[Backend]:
    served = Backend()
    yield served
    served.close()


@pytest.fixture
def home(tmp_path: Path, backend: Backend) -> Path:
    path = tmp_path / "home"
    configure_home(path, backend)
    return path


@contextlib.asynccontextmanager
async def stdio_session(home: Path, errlog: IO[str], **env: str) -> AsyncIterator[Client]:
    """The SDK client talking to `python -m tarvik mcp` started as its subprocess."""
    params = StdioServerParameters(command=PYTHON, args=["-m", "tarvik", "mcp"], env=subprocess_env(home, **env))
    async with Client(stdio_client(params, errlog=errlog)) as client:
        yield client


class HttpServer:
    """`python -m tarvik mcp --transport http` on a free port of 127.0.0.1."""

    def __init__(self, home: Path, log: Path) -> None:
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}/mcp"
        self.log = log
        self._log_handle = log.open("w")
        self.process = subprocess.Popen(
            [PYTHON, "-m", "tarvik", "mcp", "--transport", "http", "--port", str(self.port)],
            env=subprocess_env(home),
            stdin=subprocess.DEVNULL,
            stdout=self._log_handle,
            stderr=subprocess.STDOUT,
            text=True,
        )
        wait_for_port(self.port, self.process)

    @contextlib.asynccontextmanager
    async def session(self, **headers: str) -> AsyncIterator[Client]:
        """A client session whose every HTTP request carries ``headers``."""
        async with httpx2.AsyncClient(headers=headers, timeout=httpx2.Timeout(30, read=60)) as http:
            async with Client(streamable_http_client(self.url, http_client=http)) as client:
                yield client

    def close(self) -> str:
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
