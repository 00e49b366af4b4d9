"""check_token, refresh_token and refresh_all."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import httpx
import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.auth.exceptions import NotAuthenticatedError, TokenFetchError
from tarvik.auth.registry import SystemRegistry
from tarvik.auth.store import CredentialStore

from .conftest import FixedRegistry, MemoryStore, Reply, TokenServer, iso_in, put_token


@pytest.mark.parametrize(
    "expires_at, answer",
    [
        (lambda: iso_in(0.9), {"valid": False, "expires_in": 0}),
        (lambda: iso_in(300.5), {"valid": True, "expires_in": 300}),
        (lambda: iso_in(-3600), {"valid": False, "expires_in": 0}),
        (lambda: "garbage", {"valid": False, "expires_in": 0}),
        (lambda: "2999-01-01T00:00:00", None),
    ],
)
def test_check_token(manager: jwtkeeper.TokenManager, store: CredentialStore, expires_at: Any, answer: Any) -> None:
    put_token(store, "erp-key", "t", expires_at())
    result = manager.check_token("erp")
    assert list(result) == ["valid", "expires_in"]
    if answer is None:
        assert result["valid"] is True and result["expires_in"] > 30_000_000_000
    else:
        assert result == answer
    assert type(result["valid"]) is bool and type(result["expires_in"]) is int


@pytest.mark.parametrize(
    "record", [{}, {"tokens": {}}, {"tokens": {"erp-key": None}}, {"tokens": {"erp-key": {"jwt": "x"}}}]
)
def test_check_token_without_a_usable_record(tmp_path: Path, registry: SystemRegistry, record: dict[str, Any]) -> None:
    manager = jwtkeeper.TokenManager(MemoryStore(tmp_path, record), registry)
    assert manager.check_token("erp") == {"valid": False, "expires_in": 0}


def test_check_token_ignores_the_refresh_threshold_and_sends_nothing(
    manager: jwtkeeper.TokenManager, store: CredentialStore, server: TokenServer
) -> None:
    put_token(store, "erp-key", "t", iso_in(100))
    assert manager.token_status(store.load()["tokens"]["erp-key"]) == "needs_refresh"
    assert manager.check_token("erp")["valid"] is True
    assert server.count() == 0


@pytest.mark.parametrize(
    "record, error",
    [
        ({"tokens": {"erp-key": ["not", "a", "dict"]}}, TypeError),
        ({"tokens": {"erp-key": {"expires_at": None}}}, TypeError),
        ({"tokens": {"erp-key": {"expires_at": 5}}}, TypeError),
    ],
)
def test_check_token_lets_host_errors_through(
    tmp_path: Path, registry: SystemRegistry, record: dict[str, Any], error: type
) -> None:
    with pytest.raises(error):
        jwtkeeper.TokenManager(MemoryStore(tmp_path, record), registry).check_token("erp")


def test_check_token_missing_system_key_is_an_error(tmp_path: Path) -> None:
    with pytest.raises(KeyError, match="system_key"):
        jwtkeeper.TokenManager(MemoryStore(tmp_path), FixedRegistry({"url": "u"})).check_token("a")


def test_refresh_token_requests_even_with_a_valid_cache(
    manager: jwtkeeper.TokenManager, store: CredentialStore, server: TokenServer
) -> None:
    put_token(store, "wms-key", "cached", iso_in(7200))
    assert manager.refresh_token("wms") == "wms-jwt-1"
    assert store.load()["tokens"]["wms-key"]["jwt"] == "wms-jwt-1"
    assert manager.get_token("wms") == "wms-jwt-1"
    assert server.count() == 1


def test_refresh_token_errors(manager: jwtkeeper.TokenManager, server: TokenServer) -> None:
    server.answer("erp", Reply(status=401))
    with pytest.raises(TokenFetchError, match="^获取 erp-key JWT 失败: 401$"):
        manager.refresh_token("erp")
    with pytest.raises(KeyError):
        manager.refresh_token("unknown")


def test_refresh_all_reports_per_system_in_registry_order(
    manager: jwtkeeper.TokenManager, server: TokenServer, store: CredentialStore
) -> None:
    server.answer("wms", Reply(status=401))
    report = manager.refresh_all()
    assert list(report.items()) == [("erp", "ok"), ("wms", "失败: 获取 wms-key JWT 失败: 401"), ("bi", "ok")]
    assert server.paths() == ["/erp/token", "/wms/token", "/bi/token"]
    assert sorted(store.load()["tokens"]) == ["bi-key", "erp-key"]


def test_refresh_all_without_login_fails_each_system(
    tmp_path: Path, registry: SystemRegistry, server: TokenServer
) -> None:
    report = jwtkeeper.TokenManager(MemoryStore(tmp_path), registry).refresh_all()
    assert report == dict.fromkeys(["erp", "wms", "bi"], "失败: 未登录，请运行: tarvik auth login")
    assert server.count() == 0


class ListRegistry:
    def __init__(self, records: list[Any]) -> None:
        self.records = records

    def list_all(self) -> list[Any]:
        return self.records


def test_refresh_all_repeated_alias_keeps_first_place_and_last_outcome(
    logged_in: CredentialStore, server: TokenServer
) -> None:
    records = [
        {"alias": "a", "system_key": "k1", "url": server.url + "/erp", "token_endpoint": "/token"},
        {"alias": "b", "system_key": "k2", "url": server.url + "/wms", "token_endpoint": "/token"},
        {"alias": "a", "system_key": "k3", "url": server.url + "/bi", "token_endpoint": "/token"},
        {"alias": "c", "system_key": "k4", "url": server.url + "/erp"},
    ]
    server.answer("bi", Reply(status=500))
    report = jwtkeeper.TokenManager(logged_in, ListRegistry(records)).refresh_all()
    assert list(report.items()) == [("a", "失败: 获取 k3 JWT 失败: 500"), ("b", "ok"), ("c", "失败: 'token_endpoint'")]


def test_refresh_all_record_without_alias_ends_with_the_lookup_error(
    logged_in: CredentialStore, server: TokenServer
) -> None:
    records = [
        {"alias": "a", "system_key": "k1", "url": server.url + "/erp", "token_endpoint": "/token"},
        {"system_key": "k2", "url": server.url + "/wms", "token_endpoint": "/token"},
        {"alias": "c", "system_key": "k3", "url": server.url + "/bi", "token_endpoint": "/token"},
    ]
    with pytest.raises(KeyError) as info:
        jwtkeeper.TokenManager(logged_in, ListRegistry(records)).refresh_all()
    assert info.value.args == ("alias",)
    assert isinstance(info.value.__context__, KeyError)  # raised again while recording the first
    assert server.paths() == ["/erp/token", "/wms/token"]


def test_refresh_all_interruptions_are_not_recorded(logged_in: CredentialStore, registry: SystemRegistry) -> None:
    class Interrupting(jwtkeeper.TokenManager):
        def _fetch_token(self, system_key: str, url: str, endpoint: str) -> str:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Interrupting(logged_in, registry).refresh_all()


def test_refresh_all_error_context_is_kept(manager: jwtkeeper.TokenManager, server: TokenServer) -> None:
    server.answer("erp", Reply(status=403))
    with pytest.raises(TokenFetchError) as info:
        manager.refresh_token("erp")
    assert isinstance(info.value.__context__, httpx.HTTPStatusError)
    assert isinstance(NotAuthenticatedError("x"), Exception)
