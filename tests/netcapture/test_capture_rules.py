"""Which responses the recorder keeps: domain, URL keyword, body, section structure."""

import asyncio
import copy

import pytest

from tarvik.seller_sprite_legacy.scraping import netcapture

from .conftest import GOOD_PAYLOADS, SITE, FakeResponse, run_now


def test_module_constant_and_fresh_recorder(recorder):
    assert netcapture.SELLERSPRITE_DOMAIN == "sellersprite.com"
    assert type(recorder.responses) is dict and recorder.responses == {}
    assert vars(recorder) == {"responses": {}}
    assert netcapture.SellerSpriteApiRecorder.__bases__ == (object,)


@pytest.mark.parametrize(
    "url, keyword, recorded",
    [
        (f"{SITE}/v2/keyword-frequency?q=1", "keyword-frequency", True),
        ("https://WWW.SELLERSPRITE.COM/v2/keyword-frequency", "keyword-frequency", True),
        ("https://api.sellersprite.com:8443/v2/keyword-frequency", "keyword-frequency", True),
        ("https://user:pw@sellersprite.com/v2/x", "v2", True),
        (f"{SITE}/v2/search?endpoint=keyword-frequency", "keyword-frequency", True),  # keyword in the query
        (f"{SITE}/v2/anything", "", True),  # empty keyword passes every URL
        (f"{SITE}/v2/Keyword-Frequency", "keyword-frequency", False),  # keyword is case-sensitive
        ("https://cdn.example.com/sellersprite.com/keyword-frequency", "keyword-frequency", False),  # path only
        ("https://example.com/?host=sellersprite.com&keyword-frequency", "keyword-frequency", False),
        ("https://sellersprite.co/keyword-frequency", "keyword-frequency", False),
        ("www.sellersprite.com/keyword-frequency", "keyword-frequency", False),  # no netloc without //
        ("//www.sellersprite.com/keyword-frequency", "keyword-frequency", True),  # scheme-relative
        ("https://sellersprite.com.evil.example/keyword-frequency", "keyword-frequency", True),  # substring rule
    ],
)
def test_domain_and_keyword_tests(recorder, url, keyword, recorded):
    response = FakeResponse(url, GOOD_PAYLOADS["frequency"])
    assert run_now(recorder.capture_json_response(response, section="frequency", url_keyword=keyword)) is None
    assert ("frequency" in recorder.responses) is recorded
    # The body is only asked for once the URL passed both tests.
    assert response.json_calls == (1 if recorded else 0)


def test_domain_is_read_from_the_module_at_each_capture(recorder, monkeypatch):
    monkeypatch.setattr(netcapture, "SELLERSPRITE_DOMAIN", "example.org")
    run_now(
        recorder.capture_json_response(
            FakeResponse(f"{SITE}/a", GOOD_PAYLOADS["frequency"]), section="frequency", url_keyword=""
        )
    )
    assert recorder.responses == {}
    run_now(
        recorder.capture_json_response(
            FakeResponse("https://EXAMPLE.org/a", GOOD_PAYLOADS["frequency"]), section="frequency", url_keyword=""
        )
    )
    assert list(recorder.responses) == ["frequency"]


@pytest.mark.parametrize("section", sorted(GOOD_PAYLOADS))
def test_each_section_records_its_structure(capture, recorder, section):
    response = FakeResponse(f"{SITE}/v2/{section}", GOOD_PAYLOADS[section], status=200)
    capture(response, section, section)
    assert recorder.responses == {
        section: {"url": f"{SITE}/v2/{section}", "status": 200, "payload": GOOD_PAYLOADS[section]}
    }
    assert list(recorder.responses[section]) == ["url", "status", "payload"]


STRUCTURE_CASES = [
    # (section, payload, answer)
    ("frequency", {"data": []}, False),
    ("frequency", {"data": ["keyword", "frequency"]}, False),
    ("frequency", {"data": [1, None, {"keyword": "a"}, {"frequency": 1}, {"keyword": None, "frequency": None}]}, True),
    ("frequency", {"data": {"keyword": "a", "frequency": 1}}, False),
    ("frequency", {"keyword": "a", "frequency": 1}, False),
    ("frequency", [{"keyword": "a", "frequency": 1}], False),
    ("reverse_frequency", {"data": [{"frequency": 1, "keyword": "b"}]}, True),
    ("reverse_frequency", {"data": [[{"frequency": 1, "keyword": "b"}]]}, False),
    ("keyword_mining", {"data": {"items": None}}, False),
    ("keyword_mining", {"data": {"items": []}}, True),
    ("keyword_mining", {"data": {"items": {}}}, False),
    ("keyword_mining", {"data": {}}, False),
    ("keyword_mining", {"data": [{"items": []}]}, False),
    ("keyword_reverse", {"asin": "B01", "data": {"items": []}}, False),  # asin outside data
    ("keyword_reverse", {"data": {"items": [], "asin": None}}, True),
    ("keyword_reverse", {"data": {"items": None, "asin": "B01"}}, False),
    ("reverse_monthly", {"data": {"monthlyDto": 1}}, False),
    ("reverse_monthly", {"data": {"monthlyDto": None, "variations": None}}, True),
    ("reverse_stats", {"data": {"statDto": {}}}, False),
    ("reverse_stats", {"data": {"statDto": {}, "asin": ""}}, True),
    ("reverse_stats", {"statDto": {}, "asin": "B01", "data": None}, False),
    ("Frequency", GOOD_PAYLOADS["frequency"], False),
    ("frequency ", GOOD_PAYLOADS["frequency"], False),
    ("unknown", {"data": {"items": [], "asin": "x", "statDto": 1, "monthlyDto": 1, "variations": 1}}, False),
    ("keyword_mining", None, False),
    ("keyword_mining", "data", False),
]


@pytest.mark.parametrize("section, payload, answer", STRUCTURE_CASES)
def test_structure_rules(capture, recorder, section, payload, answer):
    assert recorder._matches_section_payload(section, payload) is answer
    assert recorder._matches_section_payload(section=section, payload=payload) is answer
    capture(FakeResponse(f"{SITE}/api", payload), section, "api")
    assert (section in recorder.responses) is answer


def test_structure_rules_accept_dict_and_list_subclasses(recorder):
    class Payload(dict):
        pass

    class Items(list):
        pass

    assert recorder._matches_section_payload("keyword_mining", Payload(data=Payload(items=Items())))
    assert recorder._matches_section_payload("frequency", {"data": Items([Payload(keyword=1, frequency=2)])})


def test_replacement_keeps_the_first_position(capture, recorder):
    capture(FakeResponse(f"{SITE}/a/freq", {"data": [{"keyword": "first", "frequency": 1}]}), "frequency", "freq")
    capture(FakeResponse(f"{SITE}/a/mine", GOOD_PAYLOADS["keyword_mining"]), "keyword_mining", "mine")
    capture(FakeResponse(f"{SITE}/b/freq", {"data": [{"keyword": "second", "frequency": 2}]}, 201), "frequency", "freq")
    assert list(recorder.responses) == ["frequency", "keyword_mining"]
    assert recorder.responses["frequency"]["url"] == f"{SITE}/b/freq"
    assert recorder.responses["frequency"]["status"] == 201
    assert recorder.get_payload("frequency")["data"][0]["keyword"] == "second"


def test_last_completed_capture_wins_under_gather(recorder):
    async def main():
        first_gate, second_gate = asyncio.Event(), asyncio.Event()
        first = FakeResponse(f"{SITE}/1/freq", {"data": [{"keyword": "first", "frequency": 1}]}, gate=first_gate)
        second = FakeResponse(f"{SITE}/2/freq", {"data": [{"keyword": "second", "frequency": 2}]}, gate=second_gate)
        first_task = asyncio.ensure_future(
            recorder.capture_json_response(first, section="frequency", url_keyword="freq")
        )
        second_task = asyncio.ensure_future(
            recorder.capture_json_response(second, section="frequency", url_keyword="freq")
        )
        second_gate.set()  # the later response completes first ...
        await second_task
        assert recorder.responses["frequency"]["url"] == f"{SITE}/2/freq" and not first_task.done()
        first_gate.set()  # ... and the earlier one last
        await first_task

    asyncio.run(main())
    assert recorder.responses["frequency"]["url"] == f"{SITE}/1/freq"


def test_error_status_is_recorded(capture, recorder):
    capture(FakeResponse(f"{SITE}/api", GOOD_PAYLOADS["reverse_stats"], status=500), "reverse_stats", "api")
    assert recorder.responses["reverse_stats"]["status"] == 500


@pytest.mark.parametrize(
    "response",
    [
        FakeResponse(f"{SITE}/api", text="<html>not json</html>"),
        FakeResponse(f"{SITE}/api", text='{"data": [] } trailing'),
    ],
    ids=["html", "trailing-data"],
)
def test_body_that_fails_to_decode_is_ignored(capture, recorder, response):
    assert capture(response, "frequency", "api") is None
    assert recorder.responses == {} and response.json_calls == 1


class Unusual(FakeResponse):
    def __init__(self, url, problem):
        super().__init__(url, GOOD_PAYLOADS["frequency"])
        self.problem = problem

    def json(self):
        if self.problem == "sync-error":
            raise RuntimeError("body is gone")
        if self.problem == "not-awaitable":
            return {"data": []}
        return super().json()


@pytest.mark.parametrize("problem", ["sync-error", "not-awaitable"])
def test_ordinary_errors_of_getting_the_body_are_swallowed(capture, recorder, problem):
    assert capture(Unusual(f"{SITE}/api", problem), "frequency", "api") is None
    assert recorder.responses == {}


def test_response_without_json_is_ignored(capture, recorder):
    class NoBody:
        url = f"{SITE}/api"
        status = 200

    assert capture(NoBody(), "frequency", "api") is None
    assert recorder.responses == {}


def test_cancellation_propagates_and_records_nothing(recorder):
    closed = []
    waiting = []

    class Hanging(FakeResponse):
        async def json(self):
            try:
                waiting[0].set()
                await asyncio.Event().wait()
            finally:
                closed.append(True)

    async def main():
        waiting.append(asyncio.Event())
        task = asyncio.create_task(
            recorder.capture_json_response(Hanging(f"{SITE}/api"), section="frequency", url_keyword="api")
        )
        await waiting[0].wait()  # the capture is suspended inside the body
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = asyncio.run(main())
    assert task.cancelled() and closed == [True] and recorder.responses == {}


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interruptions_from_the_body_pass_through(recorder, error):
    class Interrupted(FakeResponse):
        async def json(self):
            raise error()

    coroutine = recorder.capture_json_response(Interrupted(f"{SITE}/api"), section="frequency", url_keyword="api")
    with pytest.raises(error):
        coroutine.send(None)
    assert recorder.responses == {}


class BrokenStatus(FakeResponse):
    @property
    def status(self):
        raise LookupError("no status")

    @status.setter
    def status(self, value):
        pass


@pytest.mark.parametrize(
    "response, error",
    [
        (FakeResponse(12345, GOOD_PAYLOADS["frequency"]), AttributeError),  # url is not a string
        (FakeResponse(b"https://www.sellersprite.com/api", GOOD_PAYLOADS["frequency"]), TypeError),
        (FakeResponse("https://[::1/api", GOOD_PAYLOADS["frequency"]), ValueError),  # urlsplit refuses it
        (BrokenStatus(f"{SITE}/api", GOOD_PAYLOADS["frequency"]), LookupError),
    ],
    ids=["int-url", "bytes-url", "bad-ipv6", "status-unreadable"],
)
def test_errors_outside_the_body_propagate_and_record_nothing(capture, recorder, response, error):
    with pytest.raises(error):
        capture(response, "frequency", "")
    assert recorder.responses == {}


def test_url_is_required(capture, recorder):
    class NoUrl:
        status = 200

    with pytest.raises(AttributeError):
        capture(NoUrl(), "frequency", "")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {"section": "frequency", "url_keyword": "x"}, "missing 1 required positional argument: 'response'"),
        ((1,), {"section": 5, "url_keyword": "x"}, "Argument 'section' has incorrect type (expected str, got int)"),
        (
            (1,),
            {"section": "a", "url_keyword": None},
            "Argument 'url_keyword' has incorrect type (expected str, got NoneType)",
        ),
        ((1, "frequency"), {"url_keyword": "x"}, "takes exactly 2 positional arguments (3 given)"),
        ((1,), {"url_keyword": "x"}, "missing 1 required keyword-only argument: 'section'"),
        ((1,), {"section": "a"}, "missing 1 required keyword-only argument: 'url_keyword'"),
        ((1,), {"section": "a", "url_keyword": "x", "extra": 1}, "got an unexpected keyword argument 'extra'"),
    ],
)
def test_argument_errors_are_raised_at_the_call(recorder, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        recorder.capture_json_response(*args, **kwargs)
    assert message in str(caught.value)


def test_str_subclass_arguments_are_refused(recorder):
    class Text(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Text"):
        recorder.capture_json_response(None, section=Text("frequency"), url_keyword="")
    with pytest.raises(TypeError, match=r"Argument 'section' has incorrect type \(expected str, got int\)"):
        recorder._matches_section_payload(1, {})


def test_subclass_overrides_are_obeyed():
    seen = []

    class Everything(netcapture.SellerSpriteApiRecorder):
        def _matches_section_payload(self, section, payload):
            seen.append((section, payload))
            return 1  # truthy is enough

    recorder = Everything()
    run_now(recorder.capture_json_response(FakeResponse(f"{SITE}/x", [1, 2]), section="anything", url_keyword=""))
    assert seen == [("anything", [1, 2])]
    assert recorder.responses["anything"]["payload"] == [1, 2]
    assert isinstance(recorder, netcapture.SellerSpriteApiRecorder) and vars(recorder) == {
        "responses": recorder.responses
    }


def test_instance_attribute_shadows_the_structure_test(recorder):
    recorder._matches_section_payload = lambda section, payload: False
    run_now(
        recorder.capture_json_response(
            FakeResponse(f"{SITE}/x", GOOD_PAYLOADS["frequency"]), section="frequency", url_keyword=""
        )
    )
    assert recorder.responses == {}


def test_recorders_are_independent_and_copyable(recorder):
    other = netcapture.SellerSpriteApiRecorder()
    run_now(
        recorder.capture_json_response(
            FakeResponse(f"{SITE}/x", GOOD_PAYLOADS["frequency"]), section="frequency", url_keyword=""
        )
    )
    assert other.responses == {}
    clone = copy.deepcopy(recorder)
    assert clone.responses == recorder.responses and clone.responses is not recorder.responses


def test_init_takes_no_arguments():
    with pytest.raises(TypeError):
        netcapture.SellerSpriteApiRecorder(1)
    with pytest.raises(TypeError):
        netcapture.SellerSpriteApiRecorder(responses={})
