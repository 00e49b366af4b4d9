"""Which systems file is used, and one line naming the file for every systems or credential file
that cannot be used; the login state at the top of `tarvik auth status`."""

from __future__ import annotations

import json
from datetime import UTC, datetime, timedelta
from pathlib import Path
from typing import Any

import pytest

from tarvik.auth.store import CredentialStore
from tests.cli_auth.helpers import SESSION, assert_no_secrets, assert_one_line_error, tarvik
from tests.support.tool_backend import SYSTEMS, Backend, login

RECORD = {"system_key": "k", "url": "http://127.0.0.1:9", "token_endpoint": "/t"}
BROKEN_SYSTEMS: list[tuple[str, Any, str]] = [
    ("dangling link", None, "symbolic link to a missing file"),
    ("directory", None, "is a directory"),
    ("not JSON", b"{not json", "not valid JSON"),
    ("not UTF-8", b"\xff\xfe[]", "not valid JSON"),
    ("deeply nested", b"[" * 200_000, "not valid JSON"),
    ("a string", "text", "not a string"),
    ("a number", 12, "not a number"),
    ("record is a number", {"erp": 5}, "system 'erp' must be an object"),
    ("listed record is a list", [[1, 2]], "system record 0 must be an object"),
    ("no alias", [{**RECORD}], "no alias"),
    ("empty alias", {"": RECORD}, "no alias"),
    ("no url", {"erp": {"system_key": "k", "token_endpoint": "/t"}}, "system 'erp' has no 'url'"),
    ("null endpoint", {"erp": {**RECORD, "token_endpoint": None}}, "'token_endpoint' must be a string, not null"),
    ("numeric key", {"erp": {**RECORD, "system_key": 7}}, "'system_key' must be a string, not a number"),
    ("key with a separator", {"erp": {**RECORD, "system_key": "../x"}}, "path separator"),
]


def write_systems(path: Path, kind: str, content: Any) -> None:
    if kind == "dangling link":
        path.symlink_to(path.with_name("gone.json"))
    elif kind == "directory":
        path.mkdir()
    else:
        path.write_bytes(content if isinstance(content, bytes) else json.dumps(content).encode())


@pytest.mark.parametrize(("kind", "content", "needle"), BROKEN_SYSTEMS, ids=[case[0] for case in BROKEN_SYSTEMS])
def test_an_unusable_systems_file_is_one_line_naming_it(
    tmp_path: Path, backend: Backend, kind: str, content: Any, needle: str
) -> None:
    home = tmp_path / "home"
    home.mkdir()
    login(home, SESSION)
    path = home / "systems.json"
    write_systems(path, kind, content)
    for command in (["auth", "status"], ["auth", "refresh"]):
        done = tarvik(home, *command)
        assert_one_line_error(done, 2, str(path), needle)
        assert_no_secrets(done)
    assert "tokens" not in CredentialStore(home).load()  # the built-in systems were never asked


@pytest.mark.parametrize("kind", ["dangling link", "directory", "not JSON", "record is a number", "deeply nested"])
def test_mcp_reports_an_unusable_systems_file_in_one_line(tmp_path: Path, kind: str) -> None:
    pytest.importorskip("mcp")
    home = tmp_path / "home"
    home.mkdir()
    case = next(case for case in BROKEN_SYSTEMS if case[0] == kind)
    path = tmp_path / "named.json"
    write_systems(path, kind, case[1])
    done = tarvik(home, "mcp", stdin=None, TARVIK_SYSTEMS=str(path))
    assert_one_line_error(done, 2, str(path), case[2])


def test_tarvik_systems_wins_over_the_home_file_and_status_names_the_file_in_use(
    tmp_path: Path, home: Path, backend: Backend
) -> None:
    staging = tmp_path / "staging.json"
    staging.write_text(
        json.dumps(
            [{"alias": "stage", "system_key": "stage-key", "url": f"{backend.url}/stage", "token_endpoint": "/token"}]
        )
    )
    login(home, SESSION)
    done = tarvik(home, "auth", "refresh", TARVIK_SYSTEMS=str(staging))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["stage: ok"]
    assert [seen.path for seen in backend.requests()] == ["/stage/token"]

    done = tarvik(home, "auth", "status", TARVIK_SYSTEMS=str(staging))
    state, source, *systems = done.stdout.splitlines()
    assert source == f"systems file: {staging}"
    assert [line.split()[:2] for line in systems] == [["stage", "valid"]]
    # An empty variable counts as unset; without any file the built-in systems are used.
    done = tarvik(home, "auth", "status", TARVIK_SYSTEMS="")
    assert done.stdout.splitlines()[1] == f"systems file: {home / 'systems.json'}"
    (home / "systems.json").unlink()
    done = tarvik(home, "auth", "status")
    assert done.stdout.splitlines()[1] == "systems file: none (the built-in systems)"
    assert [line.split()[0] for line in done.stdout.splitlines()[2:]] == ["erp", "wms", "bi"]
    # A named file that does not exist is an error, never a fall back to the home file.
    done = tarvik(home, "auth", "status", TARVIK_SYSTEMS=str(tmp_path / "missing.json"))
    assert_one_line_error(done, 2, "missing.json", "not found")


def at(seconds: float) -> str:
    return (datetime.now(UTC) + timedelta(seconds=seconds)).isoformat()


@pytest.mark.parametrize(
    ("record", "needle"),
    [
        ({"session_id": SESSION}, "session_expires_at"),
        ({"session_id": SESSION, "session_expires_at": 1700000000}, "session_expires_at"),
        ({"session_id": SESSION, "session_expires_at": "next tuesday"}, "session_expires_at"),
        ({"session_id": 42, "session_expires_at": at(3600)}, "session_id"),
        ({"session_id": SESSION, "session_expires_at": at(3600), "tokens": ["x"]}, "tokens"),
        ({"session_id": SESSION, "session_expires_at": at(3600), "tokens": {"erp-key": "jwt-x"}}, "tokens.erp-key"),
        (
            {
                "session_id": SESSION,
                "session_expires_at": at(3600),
                "tokens": {"erp-key": {"jwt": "jwt-x", "expires_at": 5}},
            },
            "tokens.erp-key.expires_at",
        ),
        (
            {
                "session_id": SESSION,
                "session_expires_at": at(3600),
                "tokens": {"erp-key": {"jwt": 5, "expires_at": at(60)}},
            },
            "tokens.erp-key.jwt",
        ),
    ],
)
def test_a_corrupt_credential_field_is_one_line_naming_the_file(home: Path, record: Any, needle: str) -> None:
    path = home / "credentials.json"
    path.write_text(json.dumps(record))
    before = path.read_bytes()
    for command in (["auth", "status", "--json"], ["auth", "refresh", "erp"]):
        done = tarvik(home, *command)
        assert_one_line_error(done, 2, str(path), needle)
        assert_no_secrets(done)
    assert path.read_bytes() == before


@pytest.mark.parametrize(
    ("seconds", "first_line", "status"),
    [
        (7 * 86400, "logged in, expires in 6 d 23 h", 0),
        (3 * 3600 + 120, "logged in, expires in 3 h 1 min", 0),
        (None, "not logged in", 1),
        (-10, "login expired", 1),
    ],
)
def test_status_starts_with_the_login_state_and_exits_1_without_a_usable_login(
    home: Path, seconds: float | None, first_line: str, status: int
) -> None:
    if seconds is not None:
        login(home, SESSION, seconds)
    done = tarvik(home, "auth", "status")
    assert done.returncode == status, done.stderr
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    assert lines[:2] == [first_line, f"systems file: {home / 'systems.json'}"]
    assert [line.split()[:3] for line in lines[2:]] == [[alias, "not", "valid"] for alias in SYSTEMS]
    done = tarvik(home, "auth", "status", "--json")
    assert done.returncode == status
    assert json.loads(done.stdout) == {alias: {"valid": False, "expires_in": 0} for alias in SYSTEMS}
