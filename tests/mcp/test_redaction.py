"""Secrets in every form they are written in, and nothing else: escaped JWTs and session ids are
redacted, ordinary words are left alone, and session ids too short to be told from words refused.
A token request ends with the call it serves."""

from __future__ import annotations

import contextvars
import json
from pathlib import Path

import pytest

from tarvik.auth.registry import SystemRegistry
from tarvik.mcp import context
from tarvik.mcp.tools import Caller

from .conftest import HttpServer, RecordingBackend
from .test_hostile_load import post

SECRET = "jwt-line\r\nbreak\u2028\x00\u00e9-0123"


@pytest.mark.parametrize(
    "written",
    [
        SECRET,
        json.dumps(SECRET)[1:-1],
        json.dumps(SECRET, ensure_ascii=False)[1:-1],
        repr(SECRET)[1:-1],
        ascii(SECRET)[1:-1],
    ],
)
def test_every_form_of_a_secret_is_redacted(written: str) -> None:
    caller = Caller(SystemRegistry(), None, "session-0123456789")
    caller._remember(SECRET)
    text = f"error: got {written!s} back; session-0123456789 too"
    assert caller.redact(text) == "error: got [redacted] back; [redacted] too"
    assert caller.redact_value({"k": [text]}) == {"k": ["error: got [redacted] back; [redacted] too"]}


def test_text_outside_a_secret_is_left_alone() -> None:
    caller = Caller(SystemRegistry(), None, "keyboard-session")
    text = "keyboard keys, session, keyboard-sessio"
    assert caller.redact(text) == text


@pytest.mark.parametrize("session", ["e", "abc", "1234567"])
def test_session_ids_too_short_are_refused(home: Path, tmp_path: Path, backend: RecordingBackend, session: str) -> None:
    server = HttpServer(home, tmp_path / "server.log")
    try:
        message = {"jsonrpc": "2.0", "id": 1, "method": "tools/call"}
        message["params"] = {"name": "backend_request", "arguments": {"alias": "erp", "path": "keyboard"}}  # type: ignore[assignment]
        status, text = post(server, json.dumps(message).encode(), **{"X-Tarvik-Session": session})
        assert status == 200 and b"too short" in text
        assert backend.requests() == []
    finally:
        server.close()


def test_a_token_request_gets_what_is_left_of_its_call(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("TARVIK_BACKEND_TIMEOUT", raising=False)
    assert context.token_request_timeout() == 10
    monkeypatch.setenv("TARVIK_BACKEND_TIMEOUT", "2")
    assert context.token_request_timeout() == 2
    call = contextvars.copy_context()
    call.run(context.set_call_deadline, 0.5)
    assert 0 < call.run(context.token_request_timeout) <= 0.5
