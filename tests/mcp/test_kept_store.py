"""The kept-response store on its own: the streamed redaction against a plain replace, files planted
in a caller's folder, a write that fails half-way, and the summary's limits."""

from __future__ import annotations

import json
import os
import random
from pathlib import Path

import pytest

from tarvik.mcp import kept
from tarvik.mcp.research import StreamRedactor, summary
from tarvik.mcp.tools import REDACTED
from tarvik.mcp.workbooks import ExportFolder, WorkbookError

SESSION = "session-of-the-caller"


def plain_redaction(data: bytes, secrets: list[str]) -> bytes:
    forms = set()
    for secret in secrets:
        forms |= {
            secret.encode(),
            json.dumps(secret)[1:-1].encode(),
            json.dumps(secret, ensure_ascii=False)[1:-1].encode(),
        }
    text = data.decode("utf-8", "surrogateescape")
    for form in sorted(forms, key=len, reverse=True):
        text = text.replace(form.decode(), REDACTED)
    return text.encode("utf-8", "surrogateescape")


@pytest.mark.parametrize("seed", range(40))
def test_streamed_redaction_equals_a_replace_of_the_whole_body(seed: int) -> None:
    chance = random.Random(seed)
    secrets = chance.sample(["eyJhbGci.eyJzdWIi.sig-1", "s", 'ses"sion/é', "tok\\en", "ab"], k=chance.randint(1, 3))
    secrets = [secret for secret in secrets if len(secret) > 2] or ["eyJhbGci.eyJzdWIi.sig-1"]
    pieces = [*secrets, *(json.dumps(secret)[1:-1] for secret in secrets), "x", "{", '"', "\\", "é", " "]
    body = "".join(chance.choice(pieces) for _ in range(chance.randint(0, 400))).encode()
    redactor = StreamRedactor(secrets)
    streamed = bytearray()
    position = 0
    while position < len(body):
        step = chance.randint(1, 12)
        streamed += redactor.feed(body[position : position + step])
        position += step
    streamed += redactor.finish()
    assert bytes(streamed) == plain_redaction(body, secrets)


@pytest.fixture
def store(tmp_path: Path) -> kept.KeptStore:
    return kept.KeptStore(ExportFolder(tmp_path / "exports"), keep_for=3600)


def keep(store: kept.KeptStore, data: bytes, session: str | None = SESSION) -> str:
    writer = store.writer(session, quota=10**9, limit=10**8)
    try:
        writer.write(data)
        response_id = writer.commit()
    finally:
        writer.close()
    return kept.response_uri(writer.owner, response_id)


def test_files_planted_in_the_callers_folder_are_never_read(store: kept.KeptStore, tmp_path: Path) -> None:
    uri = keep(store, b"[1]")
    owner, response_id = kept.parse_response_uri(uri)
    folder = store.folder.root / owner
    target = folder / kept.file_name(response_id)
    secret = tmp_path / "secret.json"
    secret.write_text('["the server\'s own file"]')
    target.unlink()
    target.symlink_to(secret)
    with pytest.raises(WorkbookError, match="no kept response"):
        store.read(SESSION, uri, 1000)
    target.unlink()
    os.mkfifo(target)  # would hang a blocking open
    with pytest.raises(WorkbookError, match="no kept response"):
        store.read(SESSION, uri, 1000)
    assert [item.uri for item in store.files(SESSION)] == []
    with pytest.raises(WorkbookError, match="no kept response"):
        store.remove(SESSION, uri)
    assert target.exists()


def test_a_write_that_fails_leaves_nothing_and_the_bound_holds(store: kept.KeptStore) -> None:
    writer = store.writer(SESSION, quota=10**9, limit=100)
    writer.write(b"x" * 100)
    with pytest.raises(WorkbookError, match="TARVIK_MCP_KEEP_MAX_MB"):
        writer.write(b"y")
    writer.close()
    writer.close()
    owner = store.folder.owner(SESSION)
    assert [p.name for p in (store.folder.root / owner).iterdir() if not p.name.startswith(".tarvik-export")] == []
    quota = store.writer(SESSION, quota=150, limit=1000)
    with pytest.raises(WorkbookError, match="remove old workbooks or kept responses first"):
        quota.write(b"z" * 151)
    quota.close()


def test_the_summary_stays_within_its_budget() -> None:
    scan = {
        "count": 9,
        "fields": [f"f{i}" * 20 for i in range(3000)],
        "rows": [{"k": "v" * 5000}] * 5,
        "rows_path": "data",
    }
    for budget in (300, 2000, 8000):
        result = summary(200, 123, "tarvik://responses/o/" + "a" * 24, scan, budget)
        assert len(json.dumps(result, ensure_ascii=False).encode()) <= budget or not result["sample"]
        assert result["rows"]["count"] == 9 and result["rows"]["fields_total"] == 3000
    small = summary(
        200, 5, "tarvik://responses/o/x", {"count": 1, "fields": ["a"], "rows": [{"a": 1}], "rows_path": ""}, 8000
    )
    assert small["rows"] == {"path": "", "count": 1, "fields": ["a"]} and small["sample"] == [{"a": 1}]
