"""Fake Playwright responses and helpers shared by the recorder's tests."""

import asyncio
import json

import pytest

from tarvik.seller_sprite_legacy.scraping import netcapture
from tests.support.capture import SITE, run_now

__all__ = ["SITE", "run_now"]

# One payload per section that passes its structure test.
GOOD_PAYLOADS = {
    "frequency": {"code": "OK", "data": [{"keyword": "phone case", "frequency": 12}]},
    "reverse_frequency": {"data": [{"keyword": "case", "frequency": 3, "rank": 1}]},
    "keyword_mining": {"data": {"items": [{"keyword": "cable"}], "total": 1}},
    "keyword_reverse": {"data": {"items": [], "asin": "B0TEST0001"}},
    "reverse_monthly": {"data": {"monthlyDto": None, "variations": []}},
    "reverse_stats": {"data": {"statDto": {"units": 3}, "asin": "B0TEST0001"}},
}


class FakeResponse:
    """What the recorder uses of a Playwright response: `url`, `status` and an awaitable `json()`.

    The body is JSON text decoded on each `json()` call, as Playwright does; `gate` (an
    asyncio.Event) holds the body back until it is set.
    """

    def __init__(self, url, body=None, status=200, *, text=None, gate=None):
        self.url = url
        self.status = status
        self.text = json.dumps(body, ensure_ascii=False) if text is None else text
        self.gate = gate
        self.json_calls = 0

    async def json(self):
        self.json_calls += 1
        if self.gate is not None:
            await self.gate.wait()
        return json.loads(self.text)


@pytest.fixture
def recorder():
    return netcapture.SellerSpriteApiRecorder()


@pytest.fixture
def capture(recorder):
    """Runs one capture to completion on a fresh event loop."""

    def run(response, section, url_keyword):
        return asyncio.run(recorder.capture_json_response(response, section=section, url_keyword=url_keyword))

    return run
