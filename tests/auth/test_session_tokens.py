"""get_token_by_session: stateless token requests for a caller's own session."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import httpx
import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.exceptions import TokenFetchError
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore
from tarvik.mcp.context import api_key_scope

from .conftest import FixedRegistry, Reply, TokenServer, iso_in, put_token


def test_store_is_left_byte_for_byte_unchanged(
    manager: jwtkeeper.TokenManager, store: CredentialStore, server: TokenServer
) -> None:
    put_token(store, "erp-key", "cached", iso_in(7200))
    before = store.path.read_bytes()
    files_before = sorted(p.name for p in store.base_dir.iterdir())
    server.answer("erp", Reply(body={"jwt": "fresh", "expires_in": 60}))
    with api_key_scope("caller-key"):
        assert manager.get_token_by_session("caller-session", "erp") == "fresh"
    assert store.path.read_bytes() == before
    assert sorted(p.name for p in store.base_dir.iterdir()) == files_before
    [request] = server.requests
    assert request.body == {"session_id": "caller-session"}
    assert request.headers["X-MCP-API-Key"] == "caller-key"


def test_no_login_needed_and_no_store_touched(tmp_path: Path, registry: SystemRegistry, server: TokenServer) -> None:
    class NoStore:
        def __getattr__(self, name: str) -> Any:
            raise AssertionError(f"store.{name} used")

    manager = jwtkeeper.TokenManager(NoStore(), registry)
    assert manager.get_token_by_session("", "wms") == "wms-jwt-1"
    assert "x-mcp-api-key" not in {k.lower() for k in server.requests[0].headers}


def test_error_status_names_the_alias(manager: jwtkeeper.TokenManager, server: TokenServer) -> None:
    server.answer("bi", Reply(status=403))
    with pytest.raises(TokenFetchError) as info:
        manager.get_token_by_session("s", "bi")
    assert str(info.value) == "获取 bi JWT 失败: 403"
    assert isinstance(info.value.__context__, httpx.HTTPStatusError)


@pytest.mark.parametrize(
    "record, text",
    [
        ({"url": "http://127.0.0.1:1"}, "获取 x JWT 异常: 'token_endpoint'"),
        ({"token_endpoint": "/t"}, "获取 x JWT 异常: 'url'"),
        (None, "获取 x JWT 异常: 'NoneType' object is not subscriptable"),
    ],
)
def test_unusable_record_fails_before_anything_is_sent(
    store: CredentialStore, server: TokenServer, record: Any, text: str
) -> None:
    with pytest.raises(TokenFetchError) as info:
        jwtkeeper.TokenManager(store, FixedRegistry(record)).get_token_by_session("s", "x")
    assert str(info.value) == text
    assert server.count() == 0


def test_non_string_parts_of_the_url_are_written_as_text(store: CredentialStore, server: TokenServer) -> None:
    host, port = server.url.rsplit(":", 1)

    class Port:
        def __format__(self, format_spec: str) -> str:
            return f":{port}/erp"

    registry = FixedRegistry({"url": host, "token_endpoint": Port()})
    server.answer("erp", Reply(body={"jwt": "j"}))
    assert jwtkeeper.TokenManager(store, registry).get_token_by_session("s", "x") == "j"
    assert server.paths() == ["/erp"]


@pytest.mark.parametrize(
    "body, outcome",
    [({"jwt": None}, None), ({"jwt": 5}, "获取 erp JWT 异常: Expected str, got int"), ({}, "获取 erp JWT 异常: 'jwt'")],
)
def test_jwt_in_the_body(manager: jwtkeeper.TokenManager, server: TokenServer, body: Any, outcome: str | None) -> None:
    server.answer("erp", Reply(body=body))
    if outcome is None:
        assert manager.get_token_by_session("s", "erp") is None
    else:
        with pytest.raises(TokenFetchError, match=f"^{outcome}$"):
            manager.get_token_by_session("s", "erp")


def test_unknown_alias_is_the_registry_error_unchanged(manager: jwtkeeper.TokenManager) -> None:
    with pytest.raises(KeyError):
        manager.get_token_by_session("s", "nope")


def test_documentation_text() -> None:
    assert str(jwtkeeper.TokenManager.get_token_by_session.__doc__).split("\n") == [
        "无状态模式：使用外部传入的 session_id 直接向后端请求 JWT。",
        "",
        "不读取本地 CredentialStore，也不保存返回的 JWT。",
        "适用于远程共享 MCP 服务器场景，由调用方自行管理凭证。",
        "",
        "Args:",
        "session_id: 用户登录后获得的 session_id",
        "alias: 系统别名（如 erp、wms）",
        "",
        "Returns:",
        "JWT 字符串",
        "",
        "Raises:",
        "TokenFetchError: 后端请求失败",
    ]
    assert {"erp", "wms"} <= {record["alias"] for record in SystemRegistry().list_all()}
