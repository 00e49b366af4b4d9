"""Small HTTP servers on 127.0.0.1 for the tests and benches: a quiet keep-alive handler, a
threaded server that serves from a daemon thread, and a base for the tests' recording servers."""

from __future__ import annotations

import json
import threading
from collections.abc import Callable
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Self


class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive, and no access log on stderr."""

    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def read_body(self) -> bytes:
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def read_json(self, not_json: Callable[[bytes], Any]) -> Any:
        """The body decoded as JSON, or `not_json(raw body)` when it is not JSON (or empty)."""
        raw = self.read_body()
        try:
            return json.loads(raw)
        except ValueError:
            return not_json(raw)

    def send_json(self, status: int, payload: Any, headers: dict[str, str] | None = None) -> None:
        """Answers with `payload` as JSON (bytes go as they are), plus any extra `headers`."""
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)


def serve(
    handler: type[BaseHTTPRequestHandler], *, poll: float = 0.02, backlog: int | None = None
) -> ThreadingHTTPServer:
    """A server on a free port of 127.0.0.1, serving from a daemon thread until `shutdown()`."""
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    httpd.daemon_threads = True
    if backlog is not None:
        httpd.socket.listen(backlog)
    threading.Thread(target=httpd.serve_forever, args=(poll,), daemon=True).start()
    return httpd


def url_of(httpd: ThreadingHTTPServer) -> str:
    return f"http://127.0.0.1:{httpd.server_address[1]}"


class LocalServer:
    """A test server on 127.0.0.1: `start` serves a handler, `close` (or the end of a `with` block)
    stops it."""

    httpd: ThreadingHTTPServer
    url: str

    def start(self, handler: type[BaseHTTPRequestHandler], *, backlog: int | None = None) -> None:
        self.httpd = serve(handler, backlog=backlog)
        self.url = url_of(self.httpd)

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()
