"""A recording backend for the agent tests and benches: tokens shaped as JWTs whose claims name the
session and API key they were issued for (with an ``exp``), and a research endpoint answering a
body the test sets."""

from __future__ import annotations

import base64
import hashlib
import json
import time
from typing import Any

from tests.support.tool_backend import Backend


def _segment(value: dict[str, Any]) -> str:
    return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()


def pair_digest(session: str | None, key: str | None) -> str:
    """What ``.../pair`` answers for a token of ``session`` and ``key`` (neither in the clear)."""
    return hashlib.sha256(json.dumps([session, key]).encode()).hexdigest()


def claims_of(jwt: str) -> dict[str, Any]:
    payload = jwt.split(".")[1]
    claims: dict[str, Any] = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    return claims


def research_rows(count: int) -> list[dict[str, Any]]:
    """Keyword-miner rows with the kinds of values the export formats: text, counts, rates, lists."""
    return [
        {
            "keyword": f"desk lamp {index}",
            "keywordCn": f"台灯 {index}",
            "searches": 1000 + index * 7,
            "purchaseRate": round(0.001 * (index % 97), 4),
            "products": index % 500,
            "badges": ["AC"] if index % 3 == 0 else [],
        }
        for index in range(count)
    ]


class ResearchBackend(Backend):
    """``POST /<system>/token`` issues a JWT with claims ``sub`` (the session), ``key`` (the
    request's X-MCP-API-Key) and ``n``, valid ``token_ttl`` seconds (None: no ``exp``). Paths
    containing ``research`` answer ``research_body`` with ``research_headers``; ``.../denied``
    answers 401; ``.../pair`` names the token's session and key by digest; ``.../whoami`` echoes
    the Authorization header with ``padding`` bytes of filler."""

    def __init__(self) -> None:
        super().__init__()
        self.httpd.socket.listen(256)
        self.token_ttl: float | None = 3600
        self.research_body = b"[]"
        self.research_headers: dict[str, str] = {}
        self.padding = 0

    def _answer(self, method: str, path: str, headers: dict[str, str], body: Any) -> tuple[int, Any, dict[str, str]]:
        status, payload, extra = super()._answer(method, path, headers, body)
        if path.endswith("/token") and status == 200:
            session = body.get("session_id") if isinstance(body, dict) else None
            claims: dict[str, Any] = {"sub": session, "key": headers.get("X-MCP-API-Key"), "n": payload["jwt"]}
            if self.token_ttl is not None:
                claims["exp"] = int(time.time() + self.token_ttl)
            jwt = f"{_segment({'alg': 'none'})}.{_segment(claims)}.sig"
            return 200, {"jwt": jwt, "expires_in": 3600}, {}
        if "research" in path:
            return 200, self.research_body, dict(self.research_headers)
        if path.endswith("/denied"):
            return 401, {"error": "token refused"}, {}
        if path.endswith("/pair"):
            claims = claims_of(headers.get("Authorization", "").removeprefix("Bearer "))
            return 200, {"pair": pair_digest(claims["sub"], claims["key"])}, {}
        if path.endswith("/whoami"):
            return 200, {"authorization": headers.get("Authorization"), "filler": "x" * self.padding}, {}
        return status, payload, extra

    def data_requests(self) -> list[Any]:
        return self.requests(tokens=False)
