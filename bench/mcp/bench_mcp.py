"""The HTTP server next to the stdio server, in one run: the time one tool call takes through the
SDK's own client (a backend_request to a recording backend on 127.0.0.1; over HTTP both with the
server's cached login, which isolates the transport, and with the caller's own session, whose token
the server fetches once and then reuses), the token requests those calls cost, and the server's
resident memory after 10,000 requests (HTTP: bare initialize requests, the kind a stranger can send
without a session, and tool calls in turn; stdio: tool calls and tool lists in turn).

Then the agent's road over HTTP: a research response of 2,000 rows kept on the server, exported
from its handle, both files removed; the server's memory after 100 such round trips and after
1,000; and a 50,000-row response to a workbook in two calls and in one (export_research), with the
largest tool result on the way.

    PYTHONPATH=src python3 bench/mcp/bench_mcp.py [--quick]
"""

from __future__ import annotations

import contextlib
import json
import os
import statistics
import sys
import tempfile
import time
from collections.abc import AsyncIterator
from pathlib import Path
from typing import Any

import anyio
import httpx
import httpx2
from mcp import Client, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from tests.mcp.conftest import TOKEN, HttpServer  # noqa: E402
from tests.support.mcp_messages import backend_request_call, initialize_message  # noqa: E402
from tests.support.research_backend import ResearchBackend, research_rows  # noqa: E402
from tests.support.tool_backend import PYTHON, configure_home, login, subprocess_env  # noqa: E402

QUICK = "--quick" in sys.argv
CALLS = 100 if QUICK else 400
REQUESTS = 1_000 if QUICK else 10_000
ROUND_TRIPS = (30, 300) if QUICK else (100, 1_000)
SESSION = {"X-Tarvik-Session": "bench-session"}


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def child_server_pid() -> int:
    """The stdio server the SDK client started (a child of this process)."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        with contextlib.suppress(OSError):
            ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            cmdline = (entry / "cmdline").read_bytes()
            if ppid == os.getpid() and b"tarvik" in cmdline and b"mcp" in cmdline:
                return int(entry.name)
    raise RuntimeError("stdio server not found")


@contextlib.asynccontextmanager
async def stdio(home: Path) -> AsyncIterator[Client]:
    params = StdioServerParameters(command=PYTHON, args=["-m", "tarvik", "mcp"], env=subprocess_env(home))
    with open(os.devnull, "w") as errlog:
        async with Client(stdio_client(params, errlog=errlog)) as client:
            yield client


@contextlib.asynccontextmanager
async def http(server: HttpServer, headers: dict[str, str]) -> AsyncIterator[Client]:
    headers = {"Authorization": f"Bearer {TOKEN}", **headers}
    async with httpx2.AsyncClient(headers=headers, timeout=60) as transport:
        async with Client(streamable_http_client(server.url, http_client=transport)) as client:
            yield client


async def per_call(client: Client) -> float:
    """Median seconds of one backend_request call, after a warm-up."""
    arguments = {"alias": "erp", "path": "orders"}
    for _ in range(20):
        await client.call_tool("backend_request", arguments)
    times = []
    for _ in range(CALLS):
        started = time.perf_counter()
        result = await client.call_tool("backend_request", arguments)
        times.append(time.perf_counter() - started)
        assert not result.is_error, result.content
    return statistics.median(times)


async def stdio_memory(client: Client) -> tuple[float, float]:
    pid = child_server_pid()
    before = rss_mib(pid)
    for number in range(REQUESTS):
        if number % 2:
            await client.list_tools()
        else:
            await client.call_tool("backend_request", {"alias": "erp", "path": "orders"})
    return before, rss_mib(pid)


def http_memory(server: HttpServer) -> tuple[float, float]:
    before = rss_mib(server.process.pid)
    base = {"Accept": "application/json, text/event-stream", "Authorization": f"Bearer {TOKEN}", **SESSION}
    initialize = initialize_message("b")
    call = backend_request_call("orders")
    with httpx.Client(headers=base, timeout=60) as client:
        for number in range(REQUESTS):
            answer = client.post(server.url, json=call if number % 2 else initialize)
            assert answer.status_code == 200, answer.text
    return before, rss_mib(server.process.pid)


async def round_trip(client: Client) -> int:
    """One agent round trip: keep a research response, export it from its handle, remove both;
    the largest result's size in bytes."""
    fetched = await client.call_tool("backend_request", {"alias": "erp", "path": "research?keyword=lamp"})
    assert not fetched.is_error, fetched.content
    source = fetched.structured_content["source"]
    arguments = {"source": source, "scenario": "keyword-miner", "output_name": "lamp.xlsx"}
    exported = await client.call_tool("export_xlsx", arguments)
    assert not exported.is_error, exported.content
    for uri in (source, exported.structured_content["url"]):
        removed = await client.call_tool("remove_file", {"uri": uri})
        assert not removed.is_error, removed.content
    return max(len(result.model_dump_json()) for result in (fetched, exported))


async def agent_memory(server: HttpServer, client: Client) -> tuple[float, float, float]:
    """RSS after the first and after all round trips, and the median seconds of one."""
    first, total = ROUND_TRIPS
    times = []
    after_first = 0.0
    for number in range(total):
        started = time.perf_counter()
        await round_trip(client)
        times.append(time.perf_counter() - started)
        if number + 1 == first:
            after_first = rss_mib(server.process.pid)
    return after_first, rss_mib(server.process.pid), statistics.median(times)


async def large_export(backend: ResearchBackend, client: Client) -> dict[str, float]:
    backend.research_body = json.dumps({"code": "OK", "data": {"items": research_rows(50_000)}}).encode()
    figures: dict[str, float] = {"body_mib": len(backend.research_body) / 2**20}
    started = time.perf_counter()
    largest = await round_trip(client)
    figures["two_calls"] = time.perf_counter() - started
    started = time.perf_counter()
    one = await client.call_tool(
        "export_research",
        {"alias": "erp", "path": "research?keyword=lamp", "scenario": "keyword-miner", "output_name": "one.xlsx"},
    )
    figures["one_call"] = time.perf_counter() - started
    assert not one.is_error and one.structured_content["rows"] == 50_000, one.content
    figures["largest_result"] = max(largest, len(one.model_dump_json()))
    return figures


def main() -> None:
    backend = ResearchBackend()
    backend.research_body = json.dumps({"code": "OK", "data": {"items": research_rows(2_000)}}).encode()
    with tempfile.TemporaryDirectory() as scratch:
        home = Path(scratch) / "home"
        configure_home(home, backend)
        login(home, "bench-session")
        server = HttpServer(home, Path(scratch) / "server.log")
        own_login = HttpServer(home, Path(scratch) / "own-login.log", "--own-login")
        agent = HttpServer(home, Path(scratch) / "agent.log")
        try:

            async def run() -> dict[str, Any]:
                figures: dict[str, Any] = {}
                async with stdio(home) as client:
                    figures["stdio_call"] = await per_call(client)
                    figures["stdio_memory"] = await stdio_memory(client)
                async with http(own_login, {}) as client:
                    figures["own_login_call"] = await per_call(client)
                async with http(server, SESSION) as client:
                    tokens_before = len(backend.requests(tokens=True))
                    figures["http_call"] = await per_call(client)
                    figures["http_tokens"] = len(backend.requests(tokens=True)) - tokens_before
                figures["http_memory"] = await anyio.to_thread.run_sync(http_memory, server)
                async with http(agent, SESSION) as client:
                    figures["agent_memory"] = await agent_memory(agent, client)
                    figures["large"] = await large_export(backend, client)
                return figures

            figures = anyio.run(run)
        finally:
            server.close()
            own_login.close()
            agent.close()
            backend.close()
    stdio_call, http_call, own_call = figures["stdio_call"], figures["http_call"], figures["own_login_call"]
    (stdio_before, stdio_after), (http_before, http_after) = figures["stdio_memory"], figures["http_memory"]
    print(f"tool call (backend_request, median of {CALLS})")
    print(f"  stdio                          {stdio_call * 1e3:7.2f} ms")
    print(
        f"  http, server's cached login     {own_call * 1e3:7.2f} ms   http/stdio {own_call / stdio_call:.2f}"
        f"   (transport, bearer check: +{(own_call - stdio_call) * 1e3:.2f} ms)"
    )
    print(
        f"  http, caller's own session      {http_call * 1e3:7.2f} ms   http/stdio {http_call / stdio_call:.2f}"
        f"   (cached token: +{(http_call - stdio_call) * 1e3:.2f} ms)"
    )
    print(f"  token requests for the caller's {CALLS + 20} calls: {figures['http_tokens']}")
    print(f"resident memory, MiB, before and after {REQUESTS} requests")
    print(f"  stdio {stdio_before:6.1f} -> {stdio_after:6.1f}   http {http_before:6.1f} -> {http_after:6.1f}")
    print(
        f"  http/stdio after: {http_after / stdio_after:.2f}   growth: stdio {stdio_after - stdio_before:+.1f}, "
        f"http {http_after - http_before:+.1f}"
    )
    first, total = ROUND_TRIPS
    agent_first, agent_last, agent_trip = figures["agent_memory"]
    print(
        "agent round trips over http (2,000 rows kept, exported from the handle, both removed): "
        f"{agent_trip * 1e3:.0f} ms each"
    )
    print(
        f"  resident memory after {first}: {agent_first:.1f} MiB, after {total}: {agent_last:.1f} MiB"
        f"   ratio {agent_last / agent_first:.3f}"
    )
    large = figures["large"]
    print(f"50,000 rows ({large['body_mib']:.1f} MiB of JSON) to a workbook over http")
    print(f"  backend_request + export_xlsx(source) + 2 x remove_file: {large['two_calls']:.2f} s")
    print(f"  export_research:                                         {large['one_call']:.2f} s")
    print(f"  largest tool result on the way: {large['largest_result']:.0f} bytes")


if __name__ == "__main__":
    main()
