"""Fuzzing the token manager: expiry texts of every shape against the host's datetime reading,
hostile stores, registries and instances (overridden dunders, mutation during reads, callbacks
that re-enter the manager) against a plain-Python token manager, and hostile replies of a real
token server on 127.0.0.1."""

from __future__ import annotations

import contextlib
import fcntl
import json
import math
import os
import tempfile
import types
from collections.abc import Callable, Iterator
from datetime import UTC, datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import httpx
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from tarvik.auth.core import jwtkeeper
from tarvik.auth.exceptions import TokenFetchError
from tests.auth.conftest import Reply, TokenServer
from tests.fuzz.budget import fuzz_settings

pytestmark = pytest.mark.fuzz

MISSING = object()


# ---------------------------------------------------------------------------------------------
# The reference: the manager's operations in plain Python, reading the module's globals at use.


def require(value: Any, kind: type, name: str) -> None:
    if type(value) is not kind:
        raise TypeError(f"Argument '{name}' has incorrect type (expected {kind.__name__}, got {type(value).__name__})")


def expect_str(value: Any) -> Any:
    if value is not None and type(value) is not str:
        raise TypeError(f"Expected str, got {type(value).__name__}")
    return value


def instant(value: Any) -> datetime | None:
    try:
        moment = datetime.fromisoformat(value)
    except ValueError:
        return None
    return moment.replace(tzinfo=UTC) if moment.tzinfo is None else moment


class Reference:
    def __init__(self, store: Any, registry: Any) -> None:
        self._store = store
        self._registry = registry

    def token_status(self, token_data: Any) -> str:
        require(token_data, dict, "token_data")
        raw = token_data.get("expires_at", MISSING)
        if raw is MISSING:
            return "expired"
        expires = instant(raw)
        if expires is None:
            return "expired"
        remaining = (expires - datetime.now(UTC)).total_seconds()
        if remaining > jwtkeeper.REFRESH_THRESHOLD:
            return "valid"
        return "needs_refresh" if remaining > 0 else "expired"

    def _is_valid(self, token_data: Any) -> bool:
        require(token_data, dict, "token_data")
        return self.token_status(token_data) == "valid"

    def get_session_id(self) -> Any:
        return expect_str(self._get_session_id())

    def _get_session_id(self) -> Any:
        data = self._store.load()
        if not data or not data.get("session_id"):
            raise jwtkeeper.NotAuthenticatedError("未登录，请运行: tarvik auth login")
        expires = datetime.fromisoformat(data["session_expires_at"])
        expires = expires.replace(tzinfo=UTC) if expires.tzinfo is None else expires
        if expires < datetime.now(UTC):
            raise jwtkeeper.NotAuthenticatedError("登录已过期，请重新运行: tarvik auth login")
        return expect_str(data["session_id"])

    def _fetch_token(self, system_key: Any, url: Any, endpoint: Any) -> Any:
        for value, name in ((system_key, "system_key"), (url, "url"), (endpoint, "endpoint")):
            require(value, str, name)
        session_id = self.get_session_id()
        header = jwtkeeper._get_mcp_api_key_header()
        try:
            response = jwtkeeper.httpx.post(
                url + endpoint, json={"session_id": session_id}, headers=header or None, timeout=10
            )
            response.raise_for_status()
            data = response.json()
            expires_in = data.get("expires_in", 7200)
            max_ttl = jwtkeeper.MAX_JWT_TTL
            lifetime = max_ttl if max_ttl < expires_in else expires_in
            jwt = expect_str(data["jwt"])
            self._store.save_token(system_key, jwt, lifetime)
            return jwt
        except Exception as error:
            if isinstance(error, jwtkeeper.httpx.HTTPStatusError):
                status = error.response.status_code
                raise jwtkeeper.TokenFetchError(f"获取 {system_key} JWT 失败: {status}") from None
            raise jwtkeeper.TokenFetchError(f"获取 {system_key} JWT 异常: {error}") from None

    def _cached(self, key: str) -> Any:
        record = (self._store.load() or {}).get("tokens", {}).get(key)
        if record and self._is_valid(record):
            return record["jwt"]
        return MISSING

    def _fetch_for(self, system: Any, key: Any) -> Any:
        return self._fetch_token(key, system["url"], system["token_endpoint"])

    def get_token(self, alias: Any) -> Any:
        require(alias, str, "alias")
        system = self._registry.get(alias)
        key = system["system_key"]
        require(key, str, "key")
        with jwtkeeper._get_thread_lock(key):
            token = self._cached(key)
            if token is MISSING:
                with open(os.path.join(self._store.base_dir, ".lock_" + key), "a") as lock_file:
                    fcntl.flock(lock_file, fcntl.LOCK_EX)
                    token = self._cached(key)
                    if token is MISSING:
                        token = self._fetch_for(system, key)
        return expect_str(token)

    def check_token(self, alias: Any) -> dict[str, Any]:
        require(alias, str, "alias")
        system = self._registry.get(alias)
        tokens = (self._store.load() or {}).get("tokens", {})
        record = tokens.get(system["system_key"])
        if not record:
            return {"valid": False, "expires_in": 0}
        try:
            raw = record["expires_at"]
        except KeyError:
            return {"valid": False, "expires_in": 0}
        expires = instant(raw)
        if expires is None:
            return {"valid": False, "expires_in": 0}
        remaining = math.trunc((expires - datetime.now(UTC)).total_seconds())
        return {"valid": remaining > 0, "expires_in": max(remaining, 0)}


def outcome(call: Callable[[], Any]) -> Any:
    """What a call gave: ("ok", value) or ("error", kind, text), the manager's class named alike."""
    try:
        return ("ok", call())
    except Exception as error:
        text = str(error).replace("tarvik.auth.core.jwtkeeper.TokenManager", "Manager").replace("Reference", "Manager")
        return ("error", type(error).__name__, text)


def same_check(native: Any, reference: Any) -> bool:
    """Check results agree; the whole seconds left may differ by the clock between the two calls."""
    if native[0] != "ok" or reference[0] != "ok" or not isinstance(native[1], dict):
        return native == reference
    a, b = native[1], reference[1]
    return (
        list(a) == list(b) == ["valid", "expires_in"]
        and a["valid"] == b["valid"]
        and abs(a["expires_in"] - b["expires_in"]) <= 2
    )


# ---------------------------------------------------------------------------------------------
# Expiry texts: every shape against the host's reading.

offsets = st.builds(timezone, st.timedeltas(min_value=timedelta(hours=-23, minutes=-59), max_value=timedelta(hours=23)))
moments = st.one_of(
    st.datetimes(min_value=datetime.min, max_value=datetime.max, timezones=st.none() | offsets),
    st.builds(lambda s: datetime.now(UTC) + timedelta(seconds=s), st.floats(-1e6, 1e6)),
)


@st.composite
def expiry_texts(draw: st.DrawFn) -> str:
    moment = draw(moments)
    text = moment.isoformat(
        sep=draw(st.sampled_from("T ")),
        timespec=draw(st.sampled_from(["auto", "hours", "minutes", "seconds", "milliseconds", "microseconds"])),
    )
    if text.endswith("+00:00") and draw(st.booleans()):
        text = text[:-6] + "Z"
    if draw(st.integers(0, 3)) == 0:  # a character replaced, surrogates and controls included
        index = draw(st.integers(0, len(text)))
        char = draw(st.characters(codec=None, blacklist_categories=()))
        text = text[:index] + char + text[index + 1 :]
    return text


any_text = st.one_of(expiry_texts(), st.text(st.characters(blacklist_categories=()), max_size=40))


class OddStr(str):
    """A str subclass whose comparison and hash are overridden."""

    def __eq__(self, other: object) -> bool:
        return str.__eq__(self, other)

    def __hash__(self) -> int:
        return 7


@given(text=any_text, odd=st.booleans())
@fuzz_settings(300)
def test_token_states_and_checks_match_the_host(text: str, odd: bool) -> None:
    expires = instant(text)
    if expires is not None:
        remaining = (expires - datetime.now(UTC)).total_seconds()
        assume(abs(remaining) > 2 and abs(remaining - jwtkeeper.REFRESH_THRESHOLD) > 2)
    value = OddStr(text) if odd else text
    registry = types.SimpleNamespace(get=lambda alias: {"system_key": "k"})
    store = types.SimpleNamespace(load=lambda: {"tokens": {"k": {"jwt": "j", "expires_at": value}}})
    native, reference = jwtkeeper.TokenManager(store, registry), Reference(store, registry)
    record = {"expires_at": value}
    assert outcome(lambda: native.token_status(record)) == outcome(lambda: reference.token_status(record))
    assert outcome(lambda: native._is_valid(record)) == outcome(lambda: reference._is_valid(record))
    assert same_check(outcome(lambda: native.check_token("a")), outcome(lambda: reference.check_token("a")))


# ---------------------------------------------------------------------------------------------
# Hostile stores, registries and instances.


class HashLike:
    """An instance-dict key that collides with an attribute name and runs code when compared."""

    def __init__(self, name: str, action: Callable[[], None]) -> None:
        self.name = name
        self.action = action

    def __hash__(self) -> int:
        return hash(self.name)

    def __eq__(self, other: object) -> bool:
        action, self.action = self.action, lambda: None
        action()
        return False


def stub_post(url: str, **kwargs: Any) -> httpx.Response:
    return httpx.Response(200, json={"jwt": "fresh", "expires_in": 3600}, request=httpx.Request("POST", url))


@contextlib.contextmanager
def stub_httpx() -> Iterator[None]:
    saved = jwtkeeper.httpx
    jwtkeeper.httpx = types.SimpleNamespace(post=stub_post, HTTPStatusError=httpx.HTTPStatusError)  # type: ignore[assignment]
    try:
        yield
    finally:
        jwtkeeper.httpx = saved


def iso(seconds: float) -> str:
    return (datetime.now(UTC) + timedelta(seconds=seconds)).isoformat()


EXPIRIES: dict[str, Callable[[], Any]] = {
    "future": lambda: iso(7200),
    "soon": lambda: iso(100),
    "past": lambda: iso(-7200),
    "odd str": lambda: OddStr(iso(7200)),
    "no date": lambda: "not a date",
    "int": lambda: 17,
    "missing": lambda: MISSING,
}


@st.composite
def plans(draw: st.DrawFn) -> dict[str, Any]:
    return {
        "operation": draw(st.sampled_from(["get_token", "check_token", "token_status", "_is_valid"])),
        "expiry": draw(st.sampled_from(sorted(EXPIRIES))),
        "record": draw(st.sampled_from(["dict", "subclass", "none", "empty"])),
        "tokens": draw(st.sampled_from(["dict", "clearing get", "no get", "missing"])),
        "store": draw(st.sampled_from(["dict", "falsy", "mutating get", "reentrant", "drops store", "swaps dict"])),
        "registry": draw(st.sampled_from(["dict", "mutating getitem", "reentrant", "int key", "no key"])),
        "instance": draw(st.sampled_from(["plain", "colliding key"])),
        "logged_in": draw(st.booleans()),
    }


def build(plan: dict[str, Any], kind: Callable[[Any, Any], Any], base_dir: str) -> Any:
    """A manager of `kind` with a store and registry made from `plan` (fresh objects each time)."""
    expires = EXPIRIES[plan["expiry"]]()
    record: Any = {"jwt": "cached"} if expires is MISSING else {"jwt": "cached", "expires_at": expires}

    class Record(dict):  # type: ignore[type-arg]
        pass

    record = {"dict": record, "subclass": Record(record), "none": None, "empty": {}}[plan["record"]]

    class ClearingTokens(dict):  # type: ignore[type-arg]
        def get(self, key: Any, default: Any = None) -> Any:
            found = dict.get(self, key, default)
            self.clear()
            return found

    class NoGet:
        def __init__(self, items: dict[str, Any]) -> None:
            self.items = items

        def __getitem__(self, key: str) -> Any:
            return self.items[key]

    tokens: Any = {"k": record, "other-k": {"jwt": "o", "expires_at": iso(7200)}}
    tokens = {"dict": tokens, "clearing get": ClearingTokens(tokens), "no get": NoGet(tokens), "missing": MISSING}[
        plan["tokens"]
    ]
    data: dict[str, Any] = {} if tokens is MISSING else {"tokens": tokens}
    if plan["logged_in"]:
        data.update(session_id="s", session_expires_at=iso(3600))
    manager: Any = None

    class MutatingRecord(dict):  # type: ignore[type-arg]
        def get(self, key: Any, default: Any = None) -> Any:
            self.pop("session_id", None)
            return dict.get(self, key, default)

    class FalsyRecord(dict):  # type: ignore[type-arg]
        def __bool__(self) -> bool:
            return False

        def __len__(self) -> int:
            return 0

    class Store:
        def __init__(self) -> None:
            self.base_dir = base_dir
            self.saved: list[Any] = []
            self.depth = 0

        def load(self) -> Any:
            style = plan["store"]
            if style == "reentrant" and self.depth == 0:
                self.depth += 1
                try:
                    manager.check_token("other")
                    manager.get_token("other")
                finally:
                    self.depth -= 1
            elif style == "drops store" and self.depth == 0:
                self.depth += 1
                vars(manager).pop("_store", None)
            elif style == "swaps dict" and self.depth == 0:
                self.depth += 1
                manager.__dict__ = {"_store": Store(), "_registry": manager._registry}
            if style == "falsy":
                return FalsyRecord(data)
            if style == "mutating get":
                return MutatingRecord(data)
            return data

        def save_token(self, key: Any, jwt: Any, lifetime: Any) -> None:
            self.saved.append((key, jwt, lifetime))

    system: dict[str, Any] = {"system_key": "k", "url": "http://127.0.0.1:9", "token_endpoint": "/t"}
    if plan["registry"] == "int key":
        system["system_key"] = 5
    elif plan["registry"] == "no key":
        del system["system_key"]

    class MutatingSystem(dict):  # type: ignore[type-arg]
        def __getitem__(self, key: Any) -> Any:
            value = dict.__getitem__(self, key)
            self.pop("url", None)
            return value

    class Registry:
        def __init__(self) -> None:
            self.entered = False

        def get(self, alias: str) -> Any:
            if alias == "other":
                return {"system_key": "other-k", "url": "http://127.0.0.1:9", "token_endpoint": "/t"}
            if plan["registry"] == "reentrant" and not self.entered:
                self.entered = True
                manager.token_status({"expires_at": iso(10)})
                manager._registry = Registry()
            if plan["registry"] == "mutating getitem":
                return MutatingSystem(system)
            return dict(system)

    manager = kind(Store(), Registry())
    if plan["instance"] == "colliding key":
        manager.__dict__[HashLike("_store", lambda: vars(manager).pop("_registry", None))] = 1
    return manager, record


@given(plan=plans())
@fuzz_settings(150)
def test_hostile_stores_registries_and_instances_match_the_reference(plan: dict[str, Any]) -> None:
    base_dir = tempfile.mkdtemp(prefix="tarvik-fuzz-")
    results = []
    with stub_httpx():
        for kind in (jwtkeeper.TokenManager, Reference):
            manager, record = build(plan, kind, base_dir)
            operation = plan["operation"]
            argument = record if operation in ("token_status", "_is_valid") else "a"
            results.append(outcome(lambda: getattr(manager, operation)(argument)))  # noqa: B023
    native, reference = results
    assert same_check(native, reference), (plan, native, reference)
    for key in ("k", "other-k"):
        assert not jwtkeeper._get_thread_lock(key).locked()


# ---------------------------------------------------------------------------------------------
# Hostile token-server replies.

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=5), inner, max_size=3),
    max_leaves=6,
)
lifetimes = st.one_of(
    st.integers(-(2**70), 2**70), st.floats(allow_nan=True), st.text(max_size=4), st.none(), st.lists(st.integers())
)


@st.composite
def replies(draw: st.DrawFn) -> Reply:
    status = draw(st.sampled_from([200, 200, 200, 201, 204, 400, 401, 403, 404, 500, 503]))
    shape = draw(st.sampled_from(["token", "token", "any json", "bytes"]))
    if shape == "bytes":
        return Reply(status=status, body=draw(st.binary(max_size=20)) or b"{")
    if shape == "any json":  # bytes: a None body would make the server issue a fresh token
        return Reply(status=status, body=json.dumps(draw(json_values)).encode())
    body: dict[str, Any] = {"jwt": draw(st.one_of(st.text(max_size=10), json_values))}
    if draw(st.booleans()):
        body["expires_in"] = draw(lifetimes)
    return Reply(status=status, body=json.loads(json.dumps(body)) if status != 204 else {})


class RecordingStore:
    def __init__(self, base_dir: Path) -> None:
        self.base_dir = base_dir
        self.saved: list[Any] = []

    def load(self) -> dict[str, Any]:
        return {"session_id": "fuzz-session", "session_expires_at": iso(3600)}

    def save_token(self, key: Any, jwt: Any, lifetime: Any) -> None:
        timedelta(seconds=lifetime)  # what the real store does with it first
        self.saved.append((key, jwt, repr(lifetime)))


@pytest.fixture(scope="module")
def token_server() -> Iterator[TokenServer]:
    server = TokenServer()
    yield server
    server.close()


@given(reply=replies())
@fuzz_settings(30)
def test_token_server_replies_match_the_reference(token_server: TokenServer, reply: Reply) -> None:
    token_server.answer("erp", reply, reply)
    outcomes = []
    for kind in (jwtkeeper.TokenManager, Reference):
        store = RecordingStore(Path(tempfile.gettempdir()))
        manager = kind(store, None)
        result = outcome(lambda: manager._fetch_token("erp-key", token_server.url + "/erp", "/token"))  # noqa: B023
        outcomes.append((result, store.saved))
    assert outcomes[0] == outcomes[1]
    (result, saved) = outcomes[0]
    if result[0] == "error":
        assert result[1] == TokenFetchError.__name__ and not saved
