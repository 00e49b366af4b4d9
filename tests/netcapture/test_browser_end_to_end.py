"""A real Chromium, driven by Playwright, loads a SellerSprite page whose script calls the section
endpoints, auxiliary endpoints of the same site and a third-party host; the recorder, fed from
`page.on("response")`, keeps exactly the section responses and save_all writes them.

Every request is answered by `route.fulfill`, so nothing leaves the machine.
"""

import asyncio
import json
import os
from urllib.parse import urlsplit

import pytest

from tarvik.seller_sprite_legacy.scraping import netcapture

CHROMIUM = "/usr/bin/chromium"
LAUNCH_ARGS = [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--no-first-run",
]
PAGE_URL = "https://www.sellersprite.com/v2/keyword-research"

FREQUENCY = {"code": "OK", "data": [{"rank": 1}, {"keyword": "手机壳", "frequency": 12, "searches": 3400}]}
MINING = {"code": "OK", "data": {"items": [{"keyword": "phone case", "supply": 1.25}], "total": 1}}
STATS = {"code": "ERR", "data": {"statDto": {"units": None}, "asin": "B0TEST0001"}}

# url -> (status, body text, content type)
ENDPOINTS = {
    # the wanted endpoints
    "https://www.sellersprite.com/v2/keyword-frequency/list?keyword=phone": (
        200,
        json.dumps(FREQUENCY),
        "application/json",
    ),
    "https://api.sellersprite.com/v2/keyword-mining/search?q=phone": (200, json.dumps(MINING), "application/json"),
    "https://www.sellersprite.com/v2/reverse-stats?asin=B0TEST0001": (500, json.dumps(STATS), "application/json"),
    # auxiliary endpoints of the same site that carry a section's URL keyword
    "https://www.sellersprite.com/v2/keyword-frequency/config": (
        200,
        '{"data": {"columns": ["keyword"]}}',
        "application/json",
    ),
    "https://www.sellersprite.com/v2/keyword-frequency/history": (
        200,
        '{"data": ["keyword", "frequency"]}',
        "application/json",
    ),
    "https://www.sellersprite.com/v2/keyword-mining/favorites": (200, '{"data": {"items": null}}', "application/json"),
    "https://www.sellersprite.com/v2/keyword-mining/banner": (200, "<p>not json</p>", "text/html"),
    "https://www.sellersprite.com/v2/user/info": (200, '{"data": {"name": "tester"}}', "application/json"),
    # another host whose body has the frequency structure
    "https://cdn.thirdparty.example/keyword-frequency.json": (200, json.dumps(FREQUENCY), "application/json"),
}

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>loading</title></head><body>
<script>
const endpoints = ENDPOINTS;
Promise.all(endpoints.map(url => fetch(url).then(r => r.text()).catch(() => null)))
  .then(() => { document.title = "done"; });
</script></body></html>""".replace("ENDPOINTS", json.dumps(list(ENDPOINTS)))

# What the host's scraping code watches for: section and URL keyword.
WATCHED = [
    ("frequency", "keyword-frequency"),
    ("keyword_mining", "keyword-mining"),
    ("reverse_stats", "reverse-stats"),
    ("keyword_reverse", "keyword-reverse"),
]


async def fulfil(route):
    url = route.request.url
    headers = {"Access-Control-Allow-Origin": "*"}
    if url == PAGE_URL:
        await route.fulfill(status=200, content_type="text/html; charset=utf-8", body=PAGE, headers=headers)
    elif url in ENDPOINTS:
        status, body, content_type = ENDPOINTS[url]
        await route.fulfill(status=status, content_type=content_type, body=body, headers=headers)
    else:
        await route.fulfill(status=404, content_type="text/plain", body="not here", headers=headers)


def unavailable(reason):
    """Outside CI a missing browser stack skips the test; under CI it is a failure."""
    if os.environ.get("CI"):
        pytest.fail(f"{reason} (required under CI)")
    pytest.skip(reason)


async def start_browser():
    """Starts Playwright and Chromium without the sanitizer preload the test process may carry."""
    try:
        from playwright.async_api import async_playwright
    except ImportError as error:
        unavailable(f"Playwright is not installed: {error}")

    preload = os.environ.pop("LD_PRELOAD", None)
    playwright = None
    try:
        playwright = await async_playwright().start()
        browser = await playwright.chromium.launch(executable_path=CHROMIUM, headless=True, args=LAUNCH_ARGS)
        return playwright, browser
    except Exception as error:
        if playwright is not None:
            await playwright.stop()
        unavailable(f"Chromium could not be started ({CHROMIUM}): {error}")
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload


async def browse_and_record(recorder):
    playwright, browser = await start_browser()
    seen = []
    all_seen = asyncio.Event()
    try:
        page = await browser.new_page()
        await page.route("**/*", fulfil)
        captures = []

        def on_response(response):
            seen.append(response.url)
            if set(ENDPOINTS) <= set(seen):
                all_seen.set()
            for section, keyword in WATCHED:
                captures.append(
                    asyncio.ensure_future(
                        recorder.capture_json_response(response, section=section, url_keyword=keyword)
                    )
                )

        page.on("response", on_response)
        await page.goto(PAGE_URL)
        await page.wait_for_function("document.title === 'done'", timeout=30_000)
        # Events of the last responses may still be in flight: wait until every endpoint was seen.
        await asyncio.wait_for(all_seen.wait(), timeout=30)
        results = await asyncio.gather(*captures)
        assert results == [None] * len(captures)
    finally:
        await browser.close()
        await playwright.stop()
    return seen


@pytest.mark.slow
def test_recorder_keeps_the_section_responses_of_a_real_page(tmp_path):
    recorder = netcapture.SellerSpriteApiRecorder()
    seen = asyncio.run(browse_and_record(recorder))
    assert set(ENDPOINTS) | {PAGE_URL} <= set(seen)

    assert sorted(recorder.responses) == ["frequency", "keyword_mining", "reverse_stats"]
    assert recorder.responses["frequency"] == {
        "url": "https://www.sellersprite.com/v2/keyword-frequency/list?keyword=phone",
        "status": 200,
        "payload": FREQUENCY,
    }
    assert (
        recorder.responses["keyword_mining"]["url"] == "https://api.sellersprite.com/v2/keyword-mining/search?q=phone"
    )
    assert recorder.get_payload("keyword_mining") == MINING
    assert recorder.responses["reverse_stats"]["status"] == 500
    assert recorder.get_payload("reverse_stats") == STATS
    for record in recorder.responses.values():
        assert urlsplit(record["url"]).netloc.endswith("sellersprite.com")

    index = recorder.save_all(tmp_path / "capture")
    assert list(index) == [f"{section}_response" for section in recorder.responses]
    for section, record in recorder.responses.items():
        path = tmp_path / "capture" / f"{section}.json"
        assert index[f"{section}_response"] == str(path)
        assert path.read_bytes() == json.dumps(record, ensure_ascii=False, indent=2).encode("utf-8")
    assert sorted(p.name for p in (tmp_path / "capture").iterdir()) == [
        "frequency.json",
        "keyword_mining.json",
        "reverse_stats.json",
    ]
