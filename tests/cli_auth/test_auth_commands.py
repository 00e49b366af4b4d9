"""The `tarvik auth` commands, run as processes against a real token backend on 127.0.0.1."""

from __future__ import annotations

import json
import subprocess
from collections.abc import Iterator
from datetime import UTC, datetime
from pathlib import Path

import pytest

from tarvik.auth.store import CredentialStore
from tests.tool_backend import PYTHON, SYSTEMS, Backend, configure_home, login, subprocess_env

SESSION = "s3cr3t-session-id"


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


def tarvik(home: Path, *args: str, stdin: str | None = "", **env: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [PYTHON, "-m", "tarvik", *args],
        input=stdin,
        capture_output=True,
        text=True,
        env=subprocess_env(home, **env),
        timeout=60,
        check=False,
    )


def assert_one_line_error(done: subprocess.CompletedProcess[str], status: int, *needles: str) -> None:
    assert done.returncode == status, (done.stdout, done.stderr)
    assert len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert "Traceback" not in done.stderr
    for needle in needles:
        assert needle in done.stderr


def assert_no_secrets(done: subprocess.CompletedProcess[str]) -> None:
    for stream in (done.stdout, done.stderr):
        assert SESSION not in stream
        assert "jwt-" not in stream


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
        (["auth", "login"], "", "no session id"),
        (["auth", "login"], "two words\n", "single word"),
        (["auth", "login", SESSION], SESSION, "never from an argument"),
        (["auth", "login", "--expires-in", "0"], SESSION, "--expires-in"),
    ],
)
def test_login_refusals_store_nothing_and_never_echo_the_id(
    home: Path, args: list[str], stdin: str, needle: str
) -> None:
    done = tarvik(home, *args, stdin=stdin)
    assert_one_line_error(done, 2, needle)
    assert_no_secrets(done)
    assert not (home / "credentials.json").exists()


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


def test_a_corrupt_store_is_one_line_not_a_traceback(home: Path) -> None:
    (home / "credentials.json").write_text("{broken")
    assert_one_line_error(tarvik(home, "auth", "refresh", "erp"), 2)
    assert (home / "credentials.json").read_text() == "{broken"
