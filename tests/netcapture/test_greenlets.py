"""Captures paused in the middle of `response.json()` by a greenlet switch while other captures,
of the same module or another copy of it, start and end meanwhile: each records its response,
whatever order they end in."""

import json

import greenlet  # type: ignore[import-untyped]
import pytest

from tarvik.seller_sprite_legacy.scraping import netcapture
from tests.support.greenlets import run_under_gevent
from tests.support.modules import copy_aside
from tests.support.stack_shadow import stack_shadow_cleared_on_every_switch

from .conftest import GOOD_PAYLOADS, SITE, run_now

NAME = "tarvik.seller_sprite_legacy.scraping.netcapture"


class PausingResponse:
    """A response whose `json()` hands control back to the greenlet that started the capture's."""

    def __init__(self, url, body):
        self.url = url
        self.status = 200
        self.body = body

    async def json(self):
        greenlet.getcurrent().parent.switch()
        return self.body


@pytest.fixture
def second_module(request):
    if request.param == "one module":
        yield netcapture
        return
    with copy_aside(NAME) as second:
        yield second


@pytest.mark.parametrize("second_module", ["one module", "two copies"], indirect=True)
def test_captures_paused_in_json_each_record_their_response(second_module):
    recorders = [netcapture.SellerSpriteApiRecorder(), second_module.SellerSpriteApiRecorder()]
    sections = ["frequency", "keyword_mining"]
    captures = [
        greenlet.greenlet(
            lambda recorder=recorder, section=section: run_now(
                recorder.capture_json_response(
                    PausingResponse(f"{SITE}/{section}", GOOD_PAYLOADS[section]), section=section, url_keyword=section
                )
            )
        )
        for recorder, section in zip(recorders, sections, strict=True)
    ]
    # The first started ends first.
    with stack_shadow_cleared_on_every_switch():
        for capture in captures:
            capture.switch()
        for capture in captures:
            capture.switch()
            assert capture.dead
    for recorder, section in zip(recorders, sections, strict=True):
        assert recorder.get_payload(section) == GOOD_PAYLOADS[section]


GEVENT_SCRIPT = """
import gevent, importlib, json, sys, time, urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from tarvik.seller_sprite_legacy.scraping import netcapture

DELAYS = {"/fast": 0.1, "/slow": 0.3}

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        time.sleep(DELAYS[self.path])
        data = json.dumps({"data": {"items": [self.path]}}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
gevent.spawn(server.serve_forever)
base = "http://127.0.0.1:%d" % server.server_address[1]

class Response:
    status = 200
    def __init__(self, path):
        self.url = "https://www.sellersprite.com/api" + path
        self.path = path
    async def json(self):
        with urllib.request.urlopen(base + self.path, timeout=30) as reply:
            return json.loads(reply.read())

def capture(recorder, path):
    coroutine = recorder.capture_json_response(Response(path), section="keyword_mining", url_keyword="api")
    try:
        coroutine.send(None)
    except StopIteration:
        pass
    return recorder.get_payload("keyword_mining")

del sys.modules["tarvik.seller_sprite_legacy.scraping.netcapture"]
copy = importlib.import_module("tarvik.seller_sprite_legacy.scraping.netcapture")
out = {}
for name, module in (("one", netcapture), ("copies", copy)):
    calls = [gevent.spawn(capture, netcapture.SellerSpriteApiRecorder(), "/fast"),
             gevent.spawn(capture, module.SellerSpriteApiRecorder(), "/slow")]
    gevent.joinall(calls, raise_error=True)
    out[name] = [call.value for call in calls]
print(json.dumps(out))
"""


def test_gevent_greenlets_waiting_on_the_network_each_record_their_response():
    done = run_under_gevent(GEVENT_SCRIPT)
    assert done.returncode == 0, done.stderr
    expected = [{"data": {"items": ["/fast"]}}, {"data": {"items": ["/slow"]}}]
    assert json.loads(done.stdout) == {"one": expected, "copies": expected}
