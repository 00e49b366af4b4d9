"""Tokens fetched for HTTP callers, kept for reuse by the same caller within one server process.

A token is found again only by a call that presents the same session id, the same API key and
the same system: the slot is an HMAC of all three under a key made when the process starts, so
neither the session id nor the key is held in the clear, and a session shared by two keys gets
two slots. A token is reused until a minute before the expiry its ``exp`` claim states (never
longer than the token manager's ``MAX_JWT_TTL``); a token whose expiry cannot be read is never
reused. One fetch per slot runs at a time, so callers arriving together share one token request.
The cache holds at most ``limit`` slots, dropping the least recently used.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import json
import secrets
import threading
import time
from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass, field

DEFAULT_LIMIT = 4096
MARGIN_SECONDS = 60.0


def expiry_of(jwt: str) -> float | None:
    """The ``exp`` claim of a JWT's payload in seconds since the epoch; None when it has none.

    The signature is not checked: the expiry only decides how long the server reuses the token,
    and the backend that issued it checks it on every use."""
    parts = jwt.split(".")
    if len(parts) != 3:
        return None
    payload = parts[1]
    try:
        claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    except (ValueError, binascii.Error):
        return None
    exp = claims.get("exp") if isinstance(claims, dict) else None
    if isinstance(exp, bool) or not isinstance(exp, (int, float)):
        return None
    return float(exp)


def _max_ttl() -> float:
    from tarvik.auth.core import jwtkeeper

    try:
        return float(jwtkeeper.MAX_JWT_TTL)
    except (AttributeError, TypeError, ValueError):
        return 86400.0


@dataclass
class _Entry:
    jwt: str
    reuse_until: float


@dataclass
class _Flight:
    lock: threading.Lock = field(default_factory=threading.Lock)
    waiters: int = 0


class CallerTokens:
    """The per-process cache of callers' tokens."""

    def __init__(
        self, limit: int = DEFAULT_LIMIT, margin: float = MARGIN_SECONDS, clock: Callable[[], float] = time.time
    ) -> None:
        self.limit = limit
        self.margin = margin
        self._clock = clock
        self._key = secrets.token_bytes(32)
        self._entries: OrderedDict[bytes, _Entry] = OrderedDict()
        self._flights: dict[bytes, _Flight] = {}
        self._lock = threading.Lock()

    def __len__(self) -> int:
        with self._lock:
            return len(self._entries)

    def _slot(self, session_id: str, api_key: str | None, alias: str) -> bytes:
        # JSON keeps the three apart: no pair of values can be shifted into another.
        text = json.dumps([session_id, api_key, alias], ensure_ascii=True)
        return hmac.new(self._key, text.encode("ascii"), hashlib.sha256).digest()

    def _cached(self, slot: bytes) -> str | None:
        entry = self._entries.get(slot)
        if entry is None:
            return None
        if self._clock() >= entry.reuse_until:
            del self._entries[slot]
            return None
        self._entries.move_to_end(slot)
        return entry.jwt

    def _reuse_until(self, jwt: str, fetched_at: float) -> float | None:
        expiry = expiry_of(jwt)
        if expiry is None:
            return None
        until = min(expiry, fetched_at + _max_ttl()) - self.margin
        return until if until > self._clock() else None

    def token(
        self, session_id: str, api_key: str | None, alias: str, fetch: Callable[[], str | None]
    ) -> tuple[str | None, bool]:
        """(token, whether it came from the cache): the cached token of this session, key and
        system, else ``fetch()``'s, kept when its expiry allows."""
        slot = self._slot(session_id, api_key, alias)
        with self._lock:
            jwt = self._cached(slot)
            if jwt is not None:
                return jwt, True
            flight = self._flights.setdefault(slot, _Flight())
            flight.waiters += 1
        try:
            with flight.lock:
                with self._lock:
                    jwt = self._cached(slot)
                if jwt is not None:
                    return jwt, True
                fetched_at = self._clock()
                fetched = fetch()
                until = self._reuse_until(fetched, fetched_at) if isinstance(fetched, str) and fetched else None
                if fetched is not None and until is not None:
                    with self._lock:
                        self._entries[slot] = _Entry(fetched, until)
                        self._entries.move_to_end(slot)
                        while len(self._entries) > self.limit:
                            self._entries.popitem(last=False)
                return fetched, False
        finally:
            with self._lock:
                flight.waiters -= 1
                if flight.waiters == 0 and self._flights.get(slot) is flight:
                    del self._flights[slot]

    def cached(self, session_id: str, api_key: str | None, alias: str) -> str | None:
        """The token of this session, key and system while it may be reused; never fetches."""
        slot = self._slot(session_id, api_key, alias)
        with self._lock:
            return self._cached(slot)

    def forget(self, session_id: str, api_key: str | None, alias: str, jwt: str) -> None:
        """Drop the cached token of this session, key and system when it is ``jwt`` (the backend
        refused it)."""
        slot = self._slot(session_id, api_key, alias)
        with self._lock:
            entry = self._entries.get(slot)
            if entry is not None and entry.jwt == jwt:
                del self._entries[slot]
