"""get_token: cache, token request, lifetime cap, MCP header, login checks, locks and errors."""

from __future__ import annotations

import inspect
import json
import stat
import sys
import threading
import types
from datetime import UTC
from pathlib import Path
from typing import Any

import httpx
import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.exceptions import NotAuthenticatedError, TokenFetchError
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore
from tarvik.mcp.context import api_key_scope

from .conftest import (
    FixedRegistry,
    MemoryStore,
    Reply,
    TokenServer,
    flock_waiters,
    iso_in,
    put_token,
    start_blocked,
    wait_until,
)


def saved_lifetime(store: CredentialStore, key: str) -> float:
    from datetime import datetime

    expires = datetime.fromisoformat(store.load()["tokens"][key]["expires_at"])
    return (expires - datetime.now(UTC)).total_seconds()


def test_miss_requests_saves_and_returns(manager: jwtkeeper.TokenManager, server: TokenServer) -> None:
    token = manager.get_token("erp")
    assert token == "erp-jwt-1"
    [request] = server.requests
    assert request.path == "/erp/token"
    assert request.body == {"session_id": "session-1"}
    assert request.headers["Content-Type"] == "application/json"
    assert manager._store.load()["tokens"]["erp-key"]["jwt"] == "erp-jwt-1"
    assert 3590 < saved_lifetime(manager._store, "erp-key") <= 3600


def test_cache_hit_sends_nothing_and_opens_no_lock_file(
    manager: jwtkeeper.TokenManager, server: TokenServer, store: CredentialStore
) -> None:
    assert manager.get_token("erp") == "erp-jwt-1"
    lock_file = store.base_dir / ".lock_erp-key"
    lock_file.unlink()
    assert manager.get_token("erp") == "erp-jwt-1"
    assert server.count() == 1
    assert not lock_file.exists()


@pytest.mark.parametrize("lifetime, requested", [(301, False), (300, True), (10, True), (-10, True)])
def test_only_a_valid_cached_token_is_returned(
    manager: jwtkeeper.TokenManager, server: TokenServer, store: CredentialStore, lifetime: int, requested: bool
) -> None:
    put_token(store, "wms-key", "cached", iso_in(lifetime))
    assert manager.get_token("wms") == ("wms-jwt-1" if requested else "cached")
    assert server.count() == int(requested)


@pytest.mark.parametrize("record", [None, {}, [], ""])
def test_falsy_token_record_is_a_miss(
    manager: jwtkeeper.TokenManager, server: TokenServer, store: CredentialStore, record: Any
) -> None:
    with store._update() as data:
        data["tokens"] = {"bi-key": record}
    assert manager.get_token("bi") == "bi-jwt-1"


@pytest.mark.parametrize(
    "body, saved",
    [({"jwt": "t"}, 7200), ({"jwt": "t", "expires_in": 100000}, 86400), ({"jwt": "t", "expires_in": 60}, 60)],
)
def test_lifetime_is_capped(
    manager: jwtkeeper.TokenManager, server: TokenServer, store: CredentialStore, body: dict[str, Any], saved: int
) -> None:
    server.answer("erp", Reply(body=body))
    assert manager.get_token("erp") == "t"
    assert saved - 5 < saved_lifetime(store, "erp-key") <= saved


def test_lifetime_at_or_below_threshold_never_caches(
    manager: jwtkeeper.TokenManager, server: TokenServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(jwtkeeper, "MAX_JWT_TTL", 300)
    assert [manager.get_token("erp") for _ in range(3)] == ["erp-jwt-1", "erp-jwt-2", "erp-jwt-3"]
    monkeypatch.setattr(jwtkeeper, "MAX_JWT_TTL", 86400)
    server.answer("wms", default=Reply(body={"jwt": "short", "expires_in": 60}))
    manager.get_token("wms")
    manager.get_token("wms")
    assert server.count("wms") == 2


def test_url_is_plain_concatenation(logged_in: CredentialStore, server: TokenServer) -> None:
    registry = SystemRegistry(
        [{"alias": "a", "system_key": "k", "url": server.url + "/erp/", "token_endpoint": "/token"}]
    )
    jwtkeeper.TokenManager(logged_in, registry).get_token("a")
    assert server.paths() == ["/erp//token"]


def test_mcp_header_exactly_when_an_api_key_is_set(manager: jwtkeeper.TokenManager, server: TokenServer) -> None:
    manager.get_token("erp")
    with api_key_scope("key-123"):
        manager.get_token("wms")
        assert jwtkeeper._get_mcp_api_key_header() == {"X-MCP-API-Key": "key-123"}
    with api_key_scope(""):
        manager.get_token("bi")
        assert jwtkeeper._get_mcp_api_key_header() == {}
    sent = [{k.lower() for k in r.headers} for r in server.requests]
    assert "x-mcp-api-key" not in sent[0] and "x-mcp-api-key" not in sent[2]
    assert sent[1] - sent[0] == {"x-mcp-api-key"}
    assert server.requests[1].headers["X-MCP-API-Key"] == "key-123"


def test_header_is_a_new_dict_each_call() -> None:
    with api_key_scope("k"):
        first = jwtkeeper._get_mcp_api_key_header()
        first["extra"] = "x"
        assert jwtkeeper._get_mcp_api_key_header() == {"X-MCP-API-Key": "k"}


def test_missing_or_failing_mcp_context_means_no_header(
    manager: jwtkeeper.TokenManager, server: TokenServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    import tarvik.mcp.context as context

    with api_key_scope("key"):
        monkeypatch.setitem(sys.modules, "tarvik.mcp.context", None)  # module absent
        assert jwtkeeper._get_mcp_api_key_header() == {}
        manager.get_token("erp")
        monkeypatch.setitem(sys.modules, "tarvik.mcp.context", context)

        def broken() -> str:
            raise RuntimeError("no request")

        monkeypatch.setattr(context, "get_current_api_key", broken)  # looked up afresh each time
        assert jwtkeeper._get_mcp_api_key_header() == {}
        monkeypatch.delattr(context, "get_current_api_key")
        assert jwtkeeper._get_mcp_api_key_header() == {}
    assert "x-mcp-api-key" not in {k.lower() for k in server.requests[0].headers}


@pytest.mark.parametrize(
    "reply, text, context",
    [
        (Reply(status=401), "获取 erp-key JWT 失败: 401", httpx.HTTPStatusError),
        (Reply(status=503), "获取 erp-key JWT 失败: 503", httpx.HTTPStatusError),
        (
            Reply(body=b"not json"),
            "获取 erp-key JWT 异常: Expecting value: line 1 column 1 (char 0)",
            json.JSONDecodeError,
        ),
        (Reply(body={"expires_in": 5}), "获取 erp-key JWT 异常: 'jwt'", KeyError),
        (Reply(body=[1]), "获取 erp-key JWT 异常: 'list' object has no attribute 'get'", AttributeError),
    ],
)
def test_failed_request_is_token_fetch_error_with_context(
    manager: jwtkeeper.TokenManager, server: TokenServer, store: CredentialStore, reply: Reply, text: str, context: type
) -> None:
    server.answer("erp", reply)
    before = store.path.read_bytes()
    with pytest.raises(TokenFetchError) as info:
        manager.get_token("erp")
    assert str(info.value) == text
    assert isinstance(info.value.__context__, context)
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    assert store.path.read_bytes() == before
    assert not jwtkeeper._get_thread_lock("erp-key").locked()


@pytest.mark.parametrize("jwt, kind", [(42, "int"), (["a"], "list"), ({"t": 1}, "dict"), (1.5, "float")])
def test_non_string_jwt_is_refused_before_saving(
    manager: jwtkeeper.TokenManager, server: TokenServer, store: CredentialStore, jwt: Any, kind: str
) -> None:
    server.answer("erp", Reply(body={"jwt": jwt}))
    before = store.path.read_bytes()
    with pytest.raises(TokenFetchError, match=f"^获取 erp-key JWT 异常: Expected str, got {kind}$") as info:
        manager.get_token("erp")
    assert isinstance(info.value.__context__, TypeError)
    assert store.path.read_bytes() == before  # nothing saved
    assert not jwtkeeper._get_thread_lock("erp-key").locked()
    assert manager.get_token("erp") == "erp-jwt-2"  # the next call requests again
    assert server.count() == 2


def test_null_jwt_is_saved_and_returned_as_none(manager: jwtkeeper.TokenManager, server: TokenServer) -> None:
    server.answer("erp", Reply(body={"jwt": None}))
    assert manager.refresh_token("erp") is None
    assert manager._store.load()["tokens"]["erp-key"]["jwt"] is None


@pytest.mark.parametrize(
    "record, error, text",
    [
        ({}, NotAuthenticatedError, "未登录，请运行: tarvik auth login"),
        ({"session_id": ""}, NotAuthenticatedError, "未登录，请运行: tarvik auth login"),
        (
            {"session_id": "s", "session_expires_at": iso_in(-1)},
            NotAuthenticatedError,
            "登录已过期，请重新运行: tarvik auth login",
        ),
        ({"session_id": "s"}, KeyError, "'session_expires_at'"),
        ({"session_id": "s", "session_expires_at": "soon"}, ValueError, "Invalid isoformat string: 'soon'"),
    ],
)
def test_login_is_checked_under_the_locks_and_they_are_released(
    tmp_path: Path, registry: SystemRegistry, server: TokenServer, record: dict[str, Any], error: type, text: str
) -> None:
    manager = jwtkeeper.TokenManager(MemoryStore(tmp_path, record), registry)
    with pytest.raises(error) as info:
        manager.get_token("erp")
    assert str(info.value) == text
    assert server.count() == 0
    assert not jwtkeeper._get_thread_lock("erp-key").locked()
    with open(tmp_path / ".lock_erp-key", "w") as lock_file:  # the file lock is free again
        import fcntl

        fcntl.flock(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_session_expiring_later_is_sent_with_the_request(
    tmp_path: Path, registry: SystemRegistry, server: TokenServer
) -> None:
    store = MemoryStore(tmp_path, {"session_id": "abc", "session_expires_at": "2999-01-01T00:00:00"})
    manager = jwtkeeper.TokenManager(store, registry)
    assert manager.get_session_id() == "abc" == manager._get_session_id()
    manager.get_token("erp")
    assert server.requests[0].body == {"session_id": "abc"}


def test_lock_files_and_thread_locks(manager: jwtkeeper.TokenManager, store: CredentialStore) -> None:
    manager.get_token("erp")
    lock_file = store.base_dir / ".lock_erp-key"
    assert lock_file.read_bytes() == b""
    assert stat.S_IMODE(lock_file.stat().st_mode) & 0o077 == 0
    lock = jwtkeeper._thread_locks["erp-key"]
    assert type(lock) is type(threading.Lock()) and not lock.locked()
    assert jwtkeeper._get_thread_lock("erp-key") is lock
    assert jwtkeeper._get_thread_lock(key="fresh-key") is jwtkeeper._thread_locks["fresh-key"] is not lock
    assert type(jwtkeeper._thread_locks_mutex) is type(lock) and not jwtkeeper._thread_locks_mutex.locked()
    assert jwtkeeper._FCNTL_AVAILABLE is True


def test_without_file_locks_no_lock_file_is_made(
    manager: jwtkeeper.TokenManager, store: CredentialStore, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(jwtkeeper, "_FCNTL_AVAILABLE", False)
    assert manager.get_token("wms") == "wms-jwt-1"
    assert not (store.base_dir / ".lock_wms-key").exists()


def test_missing_base_dir_fails_before_any_request(
    tmp_path: Path, registry: SystemRegistry, server: TokenServer
) -> None:
    store = MemoryStore(tmp_path / "missing", {"session_id": "s", "session_expires_at": iso_in(60)})
    with pytest.raises(FileNotFoundError) as info:
        jwtkeeper.TokenManager(store, registry).get_token("erp")
    assert info.value.filename == str(tmp_path / "missing" / ".lock_erp-key")
    assert server.count() == 0


def test_system_key_with_a_path_separator_is_refused(tmp_path: Path, server: TokenServer) -> None:
    store = MemoryStore(tmp_path / "home", {"session_id": "s", "session_expires_at": iso_in(60)})
    store.base_dir.mkdir()
    (tmp_path / "home" / ".lock_x").mkdir()

    registry = FixedRegistry({"system_key": "x/../../escape", "url": server.url, "token_endpoint": "/t"})
    with pytest.raises(ValueError, match="path separator"):
        jwtkeeper.TokenManager(store, registry).get_token("a")
    assert not (tmp_path / "escape").exists() and server.count() == 0


@pytest.mark.parametrize(
    "record, error, text",
    [
        ({"url": "u"}, KeyError, "'system_key'"),
        (None, TypeError, "'NoneType' object is not subscriptable"),
        ({"system_key": 7}, TypeError, "Argument 'key' has incorrect type (expected str, got int)"),
    ],
)
def test_unusable_system_record_fails_before_any_lock(
    manager: jwtkeeper.TokenManager, record: Any, error: type, text: str
) -> None:
    manager = jwtkeeper.TokenManager(manager._store, FixedRegistry(record))
    locks_before = dict(jwtkeeper._thread_locks)
    with pytest.raises(error) as info:
        manager.get_token("a")
    assert str(info.value) == text
    assert jwtkeeper._thread_locks == locks_before


def test_unknown_alias_is_the_registry_error(manager: jwtkeeper.TokenManager) -> None:
    with pytest.raises(KeyError, match="未知系统别名: 'nope'"):
        manager.get_token("nope")


@pytest.mark.parametrize(
    "record", [{"system_key": "k", "url": 1, "token_endpoint": "/t"}, {"system_key": "k", "url": "u"}]
)
def test_bad_url_or_endpoint_fails_under_the_lock(manager: jwtkeeper.TokenManager, record: dict[str, Any]) -> None:
    with pytest.raises((TypeError, KeyError)):
        jwtkeeper.TokenManager(manager._store, FixedRegistry(record)).get_token("a")
    assert not jwtkeeper._get_thread_lock("k").locked()


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda m: m.get_token(1), "Argument 'alias' has incorrect type (expected str, got int)"),
        (lambda m: m.get_token(None), "Argument 'alias' has incorrect type (expected str, got NoneType)"),
        (
            lambda m: m.get_token(type("S", (str,), {})("erp")),
            "Argument 'alias' has incorrect type (expected str, got S)",
        ),
        (lambda m: m.get_token(), "get_token() missing 1 required positional argument: 'alias'"),
        (lambda m: m.get_token("a", "b"), "get_token() takes exactly 1 positional argument (2 given)"),
        (lambda m: m.get_token(name="a"), "get_token() got an unexpected keyword argument 'name'"),
        (lambda m: m.token_status([]), "Argument 'token_data' has incorrect type (expected dict, got list)"),
        (lambda m: m._is_valid(None), "Argument 'token_data' has incorrect type (expected dict, got NoneType)"),
        (lambda m: m._fetch_token("k", b"u", "e"), "Argument 'url' has incorrect type (expected str, got bytes)"),
        (lambda m: m._fetch_token("k", "u"), "_fetch_token() missing 1 required positional argument: 'endpoint'"),
        (lambda m: m.check_token(alias=3.0), "Argument 'alias' has incorrect type (expected str, got float)"),
        (lambda m: m.refresh_token(None), "Argument 'alias' has incorrect type (expected str, got NoneType)"),
        (lambda m: m.refresh_all(1), "refresh_all() takes exactly 0 positional arguments (1 given)"),
        (lambda m: m.get_session_id(x=1), "get_session_id() got an unexpected keyword argument 'x'"),
        (
            lambda m: m.get_token_by_session(1, "erp"),
            "Argument 'session_id' has incorrect type (expected str, got int)",
        ),
        (
            lambda m: m.get_token_by_session("s", alias=None),
            "Argument 'alias' has incorrect type (expected str, got NoneType)",
        ),
        (lambda m: jwtkeeper._get_thread_lock(1), "Argument 'key' has incorrect type (expected str, got int)"),  # type: ignore[arg-type]
        (
            lambda m: jwtkeeper._get_mcp_api_key_header(1),  # type: ignore[call-arg]
            "_get_mcp_api_key_header() takes exactly 0 positional arguments (1 given)",
        ),
        (lambda m: jwtkeeper.TokenManager(1), "__init__() missing 1 required positional argument: 'registry'"),  # type: ignore[call-arg]
        (lambda m: jwtkeeper.TokenManager(1, 2, 3), "__init__() takes exactly 2 positional arguments (3 given)"),  # type: ignore[call-arg]
        (lambda m: jwtkeeper.TokenManager(1, 2, store=3), "__init__() got multiple values for argument 'store'"),  # type: ignore[misc]
        (lambda m: jwtkeeper.TokenManager.__init__(), "unbound method TokenManager.__init__() needs an argument"),  # type: ignore[call-arg]
        (
            lambda m: jwtkeeper.TokenManager.__init__(1, 2, 3),  # type: ignore[arg-type]
            "descriptor '__init__' for 'tarvik.auth.core.jwtkeeper.TokenManager' objects"
            " doesn't apply to a 'int' object",
        ),
    ],
)
def test_argument_errors(manager: jwtkeeper.TokenManager, call: Any, text: str) -> None:
    with pytest.raises(TypeError) as info:
        call(manager)
    assert str(info.value) == text


def test_constructor_takes_anything_by_position_or_name() -> None:
    manager = jwtkeeper.TokenManager(registry=2, store=1)
    assert vars(manager) == {"_store": 1, "_registry": 2}


@pytest.mark.parametrize("session, text", [(17, "Expected str, got int"), (b"s", "Expected str, got bytes")])
def test_session_id_result_must_be_a_string(tmp_path: Path, session: Any, text: str) -> None:
    manager = jwtkeeper.TokenManager(
        MemoryStore(tmp_path, {"session_id": session, "session_expires_at": iso_in(60)}), None
    )
    with pytest.raises(TypeError, match=f"^{text}$"):
        manager.get_session_id()


def test_subclass_overrides_are_reached_through_the_instance(
    logged_in: CredentialStore, registry: SystemRegistry, server: TokenServer
) -> None:
    calls: list[str] = []

    class Manager(jwtkeeper.TokenManager):
        def __init__(self, store: Any, registry: Any) -> None:
            super().__init__(store, registry)

        def token_status(self, token_data: dict[str, Any]) -> str:
            calls.append("token_status")
            return "needs_refresh"

        def get_session_id(self) -> str:
            calls.append("get_session_id")
            return "overridden-session"

        def _fetch_token(self, system_key: str, url: str, endpoint: str) -> str | None:
            calls.append(f"_fetch_token {system_key} {url[-4:]}{endpoint}")
            return super()._fetch_token(system_key, url, endpoint)

    manager = Manager(logged_in, registry)
    assert sorted(vars(manager)) == ["_registry", "_store"]
    assert manager.get_token("erp") == "erp-jwt-1"
    assert manager.get_token("erp") == "erp-jwt-2"  # the override says the cache is never valid
    assert calls[:4] == ["_fetch_token erp-key /erp/token", "get_session_id", "token_status", "token_status"]
    assert server.requests[0].body == {"session_id": "overridden-session"}
    assert manager._is_valid({}) is False
    manager.refresh_token("wms")
    manager.refresh_all()
    assert sum(c.startswith("_fetch_token") for c in calls) == 2 + 1 + 3


DOCS = {
    "TokenManager": "JWT Token 管理器，协调凭证存储和系统注册表完成 Token 生命周期管理。",
    "token_status": "返回 Token 三态：valid / needs_refresh / expired",
    "_is_valid": "判断 Token 是否处于 valid 状态（无需刷新）。",
    "_fetch_token": "向后端请求新的 JWT 并保存到凭证存储。",
    "get_session_id": "返回当前有效 session_id。\n\n对外暴露公共接口，避免 SDK 直接依赖私有实现细节。",
    "check_token": "检查指定系统 Token 有效性，返回 {valid: bool, expires_in: int}。",
    "refresh_token": "强制刷新指定系统的 JWT（忽略缓存有效期）。",
    "refresh_all": '刷新所有已注册系统的 JWT，返回 {alias: "ok"/"失败: 原因"} 字典。',
    "get_token": None,
    "_get_session_id": None,
}


@pytest.mark.parametrize("name, doc", DOCS.items())
def test_documentation_texts(name: str, doc: str | None) -> None:
    target = jwtkeeper.TokenManager if name == "TokenManager" else getattr(jwtkeeper.TokenManager, name)
    assert target.__doc__ == doc


def test_module_documentation_texts() -> None:
    assert jwtkeeper.__doc__ == (
        "JWT Token 管理模块。\n\n负责 Token 的获取、缓存、刷新和有效性检测。\n"
        "采用双层并发锁机制（铁律6）防止多进程/多线程重复获取 JWT：\n"
        "- Layer 1：threading.Lock（防同进程多线程并发）\n"
        "- Layer 2：fcntl.flock()（防多 CLI 进程并发，Windows 自动跳过）\n\n"
        "Token 生命周期三态：valid / needs_refresh / expired\n"
        "刷新阈值 REFRESH_THRESHOLD = 300s（距过期 5 分钟内触发）。\n"
    )
    assert jwtkeeper._get_mcp_api_key_header.__doc__ == (
        "获取 MCP API Key 请求头（仅在 HTTP/SSE 模式下有效）。\n\n"
        "CLI（stdio）模式下 get_current_api_key() 返回 None，不会附加 header。"
    )
    assert jwtkeeper._get_thread_lock.__doc__ is None
    assert str(jwtkeeper.TokenManager.__init__.__doc__).splitlines() == [
        "Args:",
        "store: CredentialStore 实例，用于读写凭证",
        "registry: SystemRegistry 实例，用于查找系统配置",
    ]


@pytest.mark.parametrize(
    "target, parameters",
    [
        (jwtkeeper.TokenManager, ["store", "registry"]),
        (jwtkeeper.TokenManager.__init__, ["self", "store", "registry"]),
        (jwtkeeper.TokenManager.get_token, ["self", "alias"]),
        (jwtkeeper.TokenManager._fetch_token, ["self", "system_key", "url", "endpoint"]),
        (jwtkeeper.TokenManager.token_status, ["self", "token_data"]),
        (jwtkeeper.TokenManager.get_token_by_session, ["self", "session_id", "alias"]),
        (jwtkeeper.TokenManager.refresh_all, ["self"]),
        (jwtkeeper._get_thread_lock, ["key"]),
        (jwtkeeper._get_mcp_api_key_header, []),
    ],
)
def test_signatures(target: Any, parameters: list[str]) -> None:
    assert list(inspect.signature(target).parameters) == parameters


def test_module_globals_are_looked_up_at_use(
    manager: jwtkeeper.TokenManager, server: TokenServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    class OtherError(Exception):
        pass

    monkeypatch.setattr(jwtkeeper, "TokenFetchError", OtherError)
    server.answer("erp", Reply(status=500))
    with pytest.raises(OtherError, match="失败: 500"):
        manager.get_token("erp")
    sent: list[str] = []

    def post(url: str, **kwargs: Any) -> httpx.Response:
        sent.append(url)
        assert kwargs == {"json": {"session_id": "session-1"}, "headers": None, "timeout": 10}
        return httpx.Response(200, json={"jwt": "stub"}, request=httpx.Request("POST", url))

    monkeypatch.setattr(jwtkeeper, "httpx", types.SimpleNamespace(post=post, HTTPStatusError=httpx.HTTPStatusError))
    assert manager.get_token("erp") == "stub"
    assert sent == [server.url + "/erp/token"]
    monkeypatch.setattr(jwtkeeper, "_thread_locks", {})
    jwtkeeper._get_thread_lock("k")
    assert list(jwtkeeper._thread_locks) == ["k"]


def test_waiting_for_a_lock_releases_the_gil(
    manager: jwtkeeper.TokenManager, store: CredentialStore, server: TokenServer
) -> None:
    import fcntl

    thread_lock = jwtkeeper._get_thread_lock("erp-key")
    lock_path = store.base_dir / ".lock_erp-key"
    for sent, hold in enumerate(("thread lock", "file lock")):
        with store._update() as record:
            record.pop("tokens", None)
        with open(lock_path, "a") as lock_file:
            if hold == "thread lock":
                thread_lock.acquire()
            else:
                fcntl.flock(lock_file, fcntl.LOCK_EX)
            # This thread runs again only once the caller lets go of the GIL to wait.
            worker, results = start_blocked(lambda: manager.get_token("erp"))
            if hold == "file lock":
                wait_until(lambda: flock_waiters(lock_path) == 1, "the caller to wait for the file lock")
            assert worker.is_alive() and not results and server.count("erp") == sent, hold
            if hold == "thread lock":
                thread_lock.release()
            else:
                fcntl.flock(lock_file, fcntl.LOCK_UN)
        worker.join(10)
        assert results and str(results[0]).startswith("erp-jwt-"), hold


def test_error_context_chain_inside_a_callers_handler(manager: jwtkeeper.TokenManager, server: TokenServer) -> None:
    server.answer("erp", Reply(status=401))
    outer = ValueError("caller's own error")
    try:
        raise outer
    except ValueError:
        with pytest.raises(TokenFetchError) as info:
            manager.get_token("erp")
        assert sys.exc_info()[1] is outer  # the caller's handled error is restored
    assert isinstance(info.value.__context__, httpx.HTTPStatusError)
    assert info.value.__context__.__context__ is outer
