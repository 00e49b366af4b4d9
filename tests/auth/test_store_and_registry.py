"""The credential store and the system registry that the token manager works on."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import sys
import threading
from datetime import UTC, datetime
from pathlib import Path

import pytest

from tarvik.auth.registry import RegistryFormatError, SystemRegistry, UnknownSystemError
from tarvik.auth.store import CredentialStore, CredentialStoreError
from tarvik.mcp.context import api_key_scope, get_current_api_key


def test_default_home_and_modes(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("TARVIK_HOME", str(tmp_path / "h"))
    store = CredentialStore()
    assert store.base_dir == tmp_path / "h" and isinstance(store.base_dir, Path)
    assert store.load() == {}
    store.save_token("k", "jwt", 60)
    assert stat.S_IMODE(store.base_dir.stat().st_mode) & 0o077 == 0
    assert stat.S_IMODE(store.path.stat().st_mode) == 0o600
    monkeypatch.delenv("TARVIK_HOME")
    assert CredentialStore()._base_dir == Path.home() / ".tarvik"


def test_save_token_expiry_and_session(tmp_path: Path) -> None:
    store = CredentialStore(tmp_path)
    before = datetime.now(UTC)
    store.save_token("k", "jwt", 120)
    store.save_session("sid", datetime(2030, 1, 1))
    record = store.load()
    expires = datetime.fromisoformat(record["tokens"]["k"]["expires_at"])
    assert expires.utcoffset() is not None and 119 < (expires - before).total_seconds() < 122
    assert record["session_id"] == "sid" and record["session_expires_at"] == "2030-01-01T00:00:00+00:00"
    store.clear()
    assert store.load() == {}


@pytest.mark.parametrize("content", [b"{not json", b"[1, 2]", b"\xff\xfe", b""])
def test_corrupt_file_is_reported_and_never_overwritten(tmp_path: Path, content: bytes) -> None:
    store = CredentialStore(tmp_path)
    store.path.write_bytes(content)
    with pytest.raises(CredentialStoreError, match="凭证文件已损坏"):
        store.load()
    with pytest.raises(CredentialStoreError):
        store.save_token("k", "jwt", 60)
    assert store.path.read_bytes() == content


def test_concurrent_saves_from_threads_keep_every_system(tmp_path: Path) -> None:
    store = CredentialStore(tmp_path)
    barrier = threading.Barrier(8)

    def save(i: int) -> None:
        barrier.wait(10)
        for j in range(10):
            store.save_token(f"k{i}-{j}", f"jwt{i}-{j}", 60)

    threads = [threading.Thread(target=save, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert len(store.load()["tokens"]) == 80


def test_concurrent_saves_from_processes_keep_every_system(tmp_path: Path) -> None:
    code = (
        "import sys; from tarvik.auth.store import CredentialStore as S; s = S(sys.argv[1]);"
        "[s.save_token(f'{sys.argv[2]}-{j}', 'x', 60) for j in range(20)]"
    )
    procs = [subprocess.Popen([sys.executable, "-c", code, str(tmp_path), f"p{i}"]) for i in range(4)]
    for proc in procs:
        assert proc.wait(60) == 0
    record = json.loads((tmp_path / "credentials.json").read_text())
    assert len(record["tokens"]) == 80
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]


def test_registry_lookup_order_and_errors(tmp_path: Path) -> None:
    records = [{"alias": a, "system_key": a + "-k", "url": "http://x", "token_endpoint": "/t"} for a in ("b", "a", "c")]
    registry = SystemRegistry(records)
    assert [r["alias"] for r in registry.list_all()] == ["b", "a", "c"]
    assert registry.get("a")["system_key"] == "a-k"
    with pytest.raises(UnknownSystemError) as info:
        registry.get("zz")
    assert isinstance(info.value, KeyError)
    assert str(info.value) == "未知系统别名: 'zz'（已注册: b, a, c）"
    path = tmp_path / "systems.json"
    path.write_text(json.dumps({"x": {"system_key": "xk", "url": "u", "token_endpoint": "/t"}}))
    assert SystemRegistry.from_file(path).list_all() == [
        {"alias": "x", "system_key": "xk", "url": "u", "token_endpoint": "/t"}
    ]
    path.write_text("{")
    with pytest.raises(RegistryFormatError):
        SystemRegistry.from_file(path)
    with pytest.raises(RegistryFormatError, match="token_endpoint"):
        SystemRegistry([{"alias": "a", "system_key": "k", "url": "u"}])
    with pytest.raises(RegistryFormatError, match="path separator"):
        SystemRegistry([{"alias": "a", "system_key": "../k", "url": "u", "token_endpoint": "/t"}])


def test_mcp_context_scope() -> None:
    assert get_current_api_key() is None
    with api_key_scope("outer"):
        with api_key_scope("inner"):
            assert get_current_api_key() == "inner"
        assert get_current_api_key() == "outer"
        seen: list[str | None] = []
        thread = threading.Thread(target=lambda: seen.append(get_current_api_key()))
        thread.start()
        thread.join()
        assert seen == [None]  # another thread is another request
    assert get_current_api_key() is None
