"""The `tarvik auth` commands, run as processes against a real token backend on 127.0.0.1."""

from __future__ import annotations

import json
from datetime import UTC, datetime
from pathlib import Path

import pytest

from tarvik.auth.store import CredentialStore
from tests.cli_auth.helpers import SESSION, assert_no_secrets, assert_one_line_error, tarvik
from tests.support.tool_backend import SYSTEMS, Backend, login


def test_login_status_refresh_logout_round_trip(home: Path, backend: Backend) -> None:
    done = tarvik(home, "auth", "login", "--expires-in", "120", stdin=SESSION + "\n")
    assert done.returncode == 0, done.stderr
    assert_no_secrets(done)
    record = CredentialStore(home).load()
    assert record["session_id"] == SESSION
    left = (datetime.fromisoformat(record["session_expires_at"]) - datetime.now(UTC)).total_seconds()
    assert 100 < left <= 120

    done = tarvik(home, "auth", "refresh")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"{alias}: ok" for alias in SYSTEMS]
    assert [seen.body for seen in backend.requests(tokens=True)] == [{"session_id": SESSION}] * 3
    assert_no_secrets(done)

    done = tarvik(home, "auth", "status")
    assert done.returncode == 0, done.stderr
    state, source, *lines = done.stdout.splitlines()
    assert state == "logged in, expires in 1 min"
    assert source == f"systems file: {home / 'systems.json'}"
    assert [line.split()[:2] for line in lines] == [[alias, "valid"] for alias in SYSTEMS]
    assert all(3590 <= int(line.split()[2]) <= 3600 for line in lines)
    assert_no_secrets(done)

    done = tarvik(home, "auth", "status", "--json")
    report = json.loads(done.stdout)
    assert list(report) == list(SYSTEMS)
    assert all(check["valid"] is True and 3590 <= check["expires_in"] <= 3600 for check in report.values())

    done = tarvik(home, "auth", "logout")
    assert done.returncode == 0
    assert CredentialStore(home).load() == {}
    done = tarvik(home, "auth", "status", "--json")
    assert done.returncode == 1
    assert json.loads(done.stdout) == {alias: {"valid": False, "expires_in": 0} for alias in SYSTEMS}


def test_login_defaults_to_seven_days_and_drops_the_previous_logins_tokens(home: Path) -> None:
    store = CredentialStore(home)
    store.save_token("erp-key", "old-jwt", 3600)
    assert tarvik(home, "auth", "login", stdin=SESSION).returncode == 0
    record = store.load()
    left = (datetime.fromisoformat(record["session_expires_at"]) - datetime.now(UTC)).total_seconds()
    assert 7 * 86400 - 60 < left <= 7 * 86400
    assert "tokens" not in record


@pytest.mark.parametrize(
    ("args", "stdin", "needle"),
    [
        (["auth", "login"], b"", "no session id"),
        (["auth", "login"], b" \n\t\n", "no session id"),
        (["auth", "login"], b"two words\n", "single word"),
        (["auth", "login"], b"tab\tinside", "single word"),
        (["auth", "login"], b"nul\x00inside", "printable ASCII"),
        (["auth", "login"], b"bell\x07", "printable ASCII"),
        (["auth", "login"], b"del\x7f", "printable ASCII"),
        (["auth", "login"], "caf\u00e9".encode(), "printable ASCII"),
        (["auth", "login"], b"bad\xff", "printable ASCII"),  # not even UTF-8
        (["auth", "login"], b"a" * 4097, "longer than 4096 bytes"),
        (["auth", "login"], b"a" * 3_000_000, "longer than 4096 bytes"),  # refused without reading it all
        (["auth", "login", SESSION], SESSION.encode(), "never from an argument"),
        (["auth", "login", "--expires-in", "0"], SESSION.encode(), "--expires-in"),
        (["auth", "login", "--expires-in", "10" * 20], SESSION.encode(), "--expires-in is too large"),
    ],
)
def test_login_refusals_store_nothing_and_never_echo_the_id(
    home: Path, args: list[str], stdin: bytes, needle: str
) -> None:
    done = tarvik(home, *args, stdin=stdin)
    assert_one_line_error(done, 2, needle)
    assert_no_secrets(done)
    assert not (home / "credentials.json").exists()


def test_login_takes_any_printable_ascii_word_up_to_4_kib(home: Path) -> None:
    printable = bytes(range(0x21, 0x7F))
    session = (printable * 50)[:4096]
    assert tarvik(home, "auth", "login", stdin=b"\r\n " + session + b"\r\n").returncode == 0
    assert CredentialStore(home).load()["session_id"] == session.decode()


@pytest.mark.parametrize(
    ("session", "args", "needle"),
    [
        (None, ["auth", "refresh"], "tarvik auth login"),
        (None, ["auth", "refresh", "erp"], "tarvik auth login"),
        (-10, ["auth", "refresh", "erp"], "tarvik auth login"),  # login expired
        (3600, ["auth", "refresh", "nope"], "nope"),  # unknown alias
    ],
)
def test_usage_failures_exit_2(
    home: Path, backend: Backend, session: float | None, args: list[str], needle: str
) -> None:
    if session is not None:
        login(home, SESSION, session)
    done = tarvik(home, *args)
    assert_one_line_error(done, 2, needle)
    assert_no_secrets(done)
    assert backend.requests() == []


def test_backend_failures_exit_1_and_report_every_system(home: Path, backend: Backend) -> None:
    login(home, SESSION)
    backend.status["wms"] = 503

    done = tarvik(home, "auth", "refresh", "wms")
    assert_one_line_error(done, 1, "503")

    done = tarvik(home, "auth", "refresh")
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert lines[0] == "erp: ok" and lines[2] == "bi: ok"
    assert lines[1].startswith("wms: 失败: ") and "503" in lines[1]
    assert_no_secrets(done)


def test_configuration_sources(tmp_path: Path, backend: Backend) -> None:
    home = tmp_path / "bare-home"
    home.mkdir()
    # Without any systems file: the built-in systems.
    done = tarvik(home, "auth", "status", "--json")
    assert list(json.loads(done.stdout)) == ["erp", "wms", "bi"]
    # TARVIK_SYSTEMS names a list of records.
    named = tmp_path / "mine.json"
    named.write_text(json.dumps([{"alias": "x", "system_key": "x", "url": backend.url, "token_endpoint": "/t"}]))
    done = tarvik(home, "auth", "status", "--json", TARVIK_SYSTEMS=str(named))
    assert list(json.loads(done.stdout)) == ["x"]
    # A broken or missing file: one line, status 2.
    named.write_text("{not json")
    assert_one_line_error(tarvik(home, "auth", "status", TARVIK_SYSTEMS=str(named)), 2)
    assert_one_line_error(tarvik(home, "auth", "status", TARVIK_SYSTEMS=str(tmp_path / "none.json")), 2, "not found")


@pytest.mark.parametrize("content", [b"{broken", b"\xff\xfe", b"[]", b"[" * 200_000])
def test_a_corrupt_store_is_one_line_not_a_traceback(home: Path, content: bytes) -> None:
    path = home / "credentials.json"
    path.write_bytes(content)
    for command in (["auth", "refresh", "erp"], ["auth", "status"]):
        assert_one_line_error(tarvik(home, *command), 2, str(path))
    assert path.read_bytes() == content
