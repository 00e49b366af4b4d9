"""The shared HTTP server under hostile load: huge and slow bodies, many concurrent parses, callers
that hang up, floods of half-open connections under a low descriptor limit."""

from __future__ import annotations

import contextlib
import gc
import json
import os
import socket
import subprocess
import threading
import time
import weakref
from collections.abc import Callable
from pathlib import Path

import anyio
import pytest

from tarvik.mcp import running, tools
from tests.support.tool_backend import PYTHON, free_port, subprocess_env

from .conftest import TOKEN, HttpServer, RecordingBackend, write_tokens

SESSION = "session-0123456789abcdef"
HEADER_WAIT = 8.0  # longer than the server waits for a request's headers


def call_body(rows: str, scenario: str = "keyword-miner", name: str = "book.xlsx") -> bytes:
    arguments = {"rows": "ROWS", "scenario": scenario, "output_name": name}
    message = {
        "jsonrpc": "2.0",
        "id": 1,
        "method": "tools/call",
        "params": {"name": "export_xlsx", "arguments": arguments},
    }
    return json.dumps(message).replace('"ROWS"', rows).encode()


def empty_rows(count: int) -> str:
    return "[" + ",".join(["{}"] * count) + "]"


def request_head(server: HttpServer, method: str = "POST", length: int | None = None, **extra: str) -> bytes:
    headers = {
        "Host": f"127.0.0.1:{server.port}",
        "Authorization": f"Bearer {TOKEN}",
        "X-Tarvik-Session": SESSION,
        "Content-Type": "application/json",
        "Accept": "application/json, text/event-stream",
        "MCP-Protocol-Version": "2025-06-18",
        **extra,
    }
    if length is not None:
        headers["Content-Length"] = str(length)
    lines = [f"{method} /mcp HTTP/1.1", *(f"{name}: {value}" for name, value in headers.items())]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def answer(sock: socket.socket, timeout: float = 120) -> tuple[int, bytes]:
    """The status and body of the response read from ``sock`` until it closes or is complete."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed after {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(
        (int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")), 0
    )
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(head.split(b" ")[1]), body


def post(server: HttpServer, body: bytes, **extra: str) -> tuple[int, bytes]:
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(request_head(server, length=len(body), **extra) + body)
        return answer(sock)


def healthz(server: HttpServer, timeout: float = 10) -> int:
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as sock:
        sock.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nConnection: close\r\n\r\n".encode())
        return answer(sock, timeout)[0]


def peak_rss_mib(pid: int) -> int:
    status = Path(f"/proc/{pid}/status").read_text()
    return int(status.split("VmHWM:")[1].split()[0]) // 1024


@pytest.fixture
def server(home: Path, tmp_path: Path, backend: RecordingBackend) -> HttpServer:
    served = HttpServer(home, tmp_path / "server.log")
    yield served  # type: ignore[misc]
    served.close()


def test_bodies_are_capped_before_they_are_read(server: HttpServer) -> None:
    # Announced too large: refused before a byte of the body is sent.
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(request_head(server, length=4 * 1024 * 1024 + 1))
        assert answer(sock, 10)[0] == 413
    # Sent in chunks without a length: refused once it passes the cap.
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(request_head(server, **{"Transfer-Encoding": "chunked"}))
        chunk = b"[" * 65536
        try:
            for _ in range(80):
                sock.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        except OSError:
            pass
        assert answer(sock, 10)[0] == 413
    # Within the cap but a flood of objects: refused before it is parsed.
    status, text = post(server, call_body(empty_rows(1_300_000)))
    assert status == 413 and b"objects and lists" in text
    # An ordinary call still works.
    status, text = post(server, call_body('[{"keyword": "a"}]'))
    assert status == 200 and b'"isError":false' in text.replace(b" ", b"")


def test_the_body_cap_is_a_setting(home: Path, tmp_path: Path, backend: RecordingBackend) -> None:
    server = HttpServer(home, tmp_path / "server.log", TARVIK_MCP_MAX_BODY="2000")
    try:
        assert post(server, call_body('[{"keyword": "' + "a" * 2000 + '"}]'))[0] == 413
        assert post(server, call_body('[{"keyword": "a"}]'))[0] == 200
    finally:
        server.close()


def test_get_on_mcp_is_refused_at_once(server: HttpServer) -> None:
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(request_head(server, "GET"))
        status, _ = answer(sock, 10)
    assert status == 405


def test_a_body_that_does_not_arrive_is_given_up(home: Path, tmp_path: Path, backend: RecordingBackend) -> None:
    server = HttpServer(home, tmp_path / "server.log")
    try:
        with socket.create_connection(("127.0.0.1", server.port)) as sock:
            sock.sendall(request_head(server, length=1000) + b"[")
            status, _ = answer(sock, 60)
        assert status == 408
    finally:
        server.close()


def test_concurrent_large_bodies_keep_memory_bounded(server: HttpServer) -> None:
    # Each body parses into 99,000 objects; the name is refused after parsing, so every call costs
    # its parse alone. Sixteen at once, twice over.
    statuses: list[int] = []

    def caller() -> None:
        statuses.append(post(server, body)[0])

    # Maximal bodies of empty objects (1.3 million each) are refused unparsed.
    body = call_body(empty_rows(1_300_000), name="book.txt")
    callers = [threading.Thread(target=caller) for _ in range(16)]
    for thread in callers:
        thread.start()
    for thread in callers:
        thread.join()
    assert statuses == [413] * 16
    statuses.clear()
    body = call_body(empty_rows(99_000), name="book.txt")
    for _ in range(2):
        callers = [threading.Thread(target=caller) for _ in range(16)]
        for thread in callers:
            thread.start()
        assert healthz(server) == 200
        for thread in callers:
            thread.join()
    assert set(statuses) <= {200, 503} and 200 in statuses
    if "asan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer's quarantine and shadow are not the server's
        assert peak_rss_mib(server.process.pid) < 1024


class Row(dict):  # type: ignore[type-arg]
    """A row that can be watched through a weak reference."""


def refuse(rows: list[Row]) -> None:
    try:
        raise ValueError(f"{len(rows)} rows cannot be exported")
    except ValueError:
        raise tools.ToolFailure("rows cannot be exported") from None


def refusing_work(watch: list[weakref.ref[Row]]) -> Callable[[], None]:
    rows = [Row(keyword="lamp") for _ in range(3)]
    watch.extend(weakref.ref(row) for row in rows)
    return lambda: refuse(rows)


async def refused_call(watch: list[weakref.ref[Row]]) -> str:
    work = refusing_work(watch)
    message = ""
    try:
        await running.run_blocking(work, running.CallSlots(1).take(), 5.0)
    except tools.ToolFailure as failure:
        message = tools.describe(failure)
    del work
    return message


def test_refused_rows_are_not_kept_alive() -> None:
    watch: list[weakref.ref[Row]] = []
    gc.collect()
    gc.disable()
    try:
        message = anyio.run(refused_call, watch)
        time.sleep(0.5)  # the worker thread ends just after it handed over its failure
        # Without a collection: nothing but a reference cycle through the failure could keep them.
        alive = sum(ref() is not None for ref in watch)
    finally:
        gc.enable()
    assert message == "rows cannot be exported"
    assert alive == 0


def test_an_export_has_a_deadline(home: Path, tmp_path: Path, backend: RecordingBackend) -> None:
    server = HttpServer(home, tmp_path / "server.log", TARVIK_MCP_EXPORT_TIMEOUT="0.2")
    try:
        status, text = post(server, call_body(empty_rows(60_000)))
        assert status == 200
        assert b"TARVIK_MCP_EXPORT_TIMEOUT" in text and b'"isError":true' in text.replace(b" ", b"")
    finally:
        server.close()


def test_a_caller_that_hangs_up_has_its_export_cancelled(server: HttpServer, home: Path) -> None:
    body = call_body(empty_rows(60_000), name="gone.xlsx")
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(request_head(server, length=len(body)) + body)
        time.sleep(0.3)
    time.sleep(8)
    assert not list((home / "exports").rglob("gone.xlsx"))
    # The same export by a caller who waits is written.
    status, _ = post(server, call_body(empty_rows(60_000), name="kept.xlsx"))
    assert status == 200 and list((home / "exports").rglob("kept.xlsx"))


def limited_server(home: Path, log: Path, descriptors: int) -> subprocess.Popen[str]:
    """The HTTP server started under a limit of ``descriptors`` open files."""
    write_tokens(home)
    port = free_port()
    launcher = (
        "import resource, runpy, sys\n"
        f"resource.setrlimit(resource.RLIMIT_NOFILE, ({descriptors}, {descriptors}))\n"
        f"sys.argv = ['tarvik', 'mcp', '--transport', 'http', '--port', '{port}']\n"
        "runpy.run_module('tarvik', run_name='__main__')\n"
    )
    process = subprocess.Popen(
        [PYTHON, "-c", launcher],
        env=subprocess_env(home),
        stdin=subprocess.DEVNULL,
        stdout=log.open("w"),
        stderr=subprocess.STDOUT,
        text=True,
    )
    process.port = port  # type: ignore[attr-defined]
    deadline = time.monotonic() + 30
    while True:
        assert process.poll() is None, log.read_text()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return process
        except OSError:
            assert time.monotonic() < deadline, log.read_text()
            time.sleep(0.05)


def test_half_open_connections_under_a_low_descriptor_limit(home: Path, tmp_path: Path) -> None:
    log = tmp_path / "server.log"
    process = limited_server(home, log, 256)
    port: int = process.port  # type: ignore[attr-defined]
    half = f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 10\r\n".encode()
    started = time.monotonic()
    flood: list[socket.socket] = []
    try:
        for _ in range(300):
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            with contextlib.suppress(OSError):
                sock.sendall(half)
            flood.append(sock)
        # Still answering while the flood is open, on a fresh connection.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            assert answer(sock, 10)[0] == 200
        # Headers that never arrive: the connection is closed within seconds.
        time.sleep(HEADER_WAIT)
        closed = 0
        for sock in flood:
            sock.settimeout(0.5)
            try:
                closed += sock.recv(10) == b""
            except ConnectionResetError:
                closed += 1
            except OSError:
                pass
        assert closed == len(flood)
        elapsed = time.monotonic() - started
    finally:
        for sock in flood:
            sock.close()
        process.terminate()
        process.wait(10)
    lines = log.read_text().splitlines()
    assert not any("Traceback" in line for line in lines)
    about_connections = [line for line in lines if "connection" in line.lower() or "open files" in line.lower()]
    assert len(about_connections) <= elapsed + 1, lines
