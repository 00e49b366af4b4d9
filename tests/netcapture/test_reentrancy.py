"""Callbacks that come back into a capture while it runs, and errors that must not read as a return."""

import gc
import sys

import pytest

from tarvik.seller_sprite_legacy.scraping import netcapture

from .conftest import GOOD_PAYLOADS, SITE, FakeResponse


class Delegate:
    """An awaited iterator whose attribute lookups run `hook` (which may drive the capture)."""

    def __init__(self, hook=None):
        self.hook = hook
        self.thrown = []

    def __iter__(self):
        return self

    def __next__(self):
        return "tick"

    def __getattr__(self, name):
        if self.hook is not None:
            self.hook(name)
        if name == "throw":
            return lambda *args: self.thrown.append(args) or "after-throw"
        raise AttributeError(name)


class Awaitable:
    def __init__(self, delegate):
        self.delegate = delegate

    def __await__(self):
        return self.delegate


class DelegateResponse:
    url = f"{SITE}/api/frequency"
    status = 200

    def __init__(self, delegate):
        self.delegate = delegate

    def json(self):
        return Awaitable(self.delegate)


def started(delegate):
    coroutine = netcapture.SellerSpriteApiRecorder().capture_json_response(
        DelegateResponse(delegate), section="frequency", url_keyword="api"
    )
    assert coroutine.send(None) == "tick"
    return coroutine


@pytest.mark.parametrize("drive", ["send", "throw", "close"])
def test_lookup_on_the_awaited_iterator_that_drives_the_capture_is_refused(drive):
    seen = []
    holder = {}

    def hook(name):
        coroutine = holder["coroutine"]
        assert coroutine.cr_running
        for _ in range(3):  # as often as it likes: every attempt is refused, nothing changes
            with pytest.raises(ValueError, match="^coroutine already executing$") as caught:
                if drive == "send":
                    coroutine.send(None)
                elif drive == "throw":
                    coroutine.throw(GeneratorExit)
                else:
                    coroutine.close()
            seen.append(type(caught.value))

    delegate = Delegate(hook)
    holder["coroutine"] = coroutine = started(delegate)
    assert coroutine.throw(ValueError("in")) == "after-throw"
    assert seen and delegate.thrown and coroutine.cr_suspended and not coroutine.cr_running
    # still suspended with its iterator: the next send goes on normally
    assert coroutine.send(None) == "tick"
    del holder["coroutine"]
    delegate.hook = None
    coroutine.close()
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coroutine.send(None)


def test_failing_lookup_of_throw_leaves_the_capture_suspended():
    def hook(name):
        if name == "throw":
            raise KeyError("lookup")

    coroutine = started(Delegate(hook))
    with pytest.raises(KeyError, match="lookup"):
        coroutine.throw(ValueError)
    assert coroutine.cr_suspended and coroutine.send(None) == "tick"
    coroutine.close()


def test_close_lookup_that_drops_everything_does_not_crash():
    holder = {}

    def hook(name):
        if name == "close":
            holder.clear()  # the last outside reference to the capture goes
            gc.collect()

    delegate = Delegate(hook)
    holder["coroutine"] = started(delegate)
    holder["coroutine"].close()
    assert holder == {}


class StopUrl:
    status = 200

    @property
    def url(self):
        raise StopIteration("from url")


@pytest.mark.parametrize("how", ["throw-before-start", "url-raises"])
def test_stop_iteration_leaving_the_capture_becomes_runtime_error(how):
    recorder = netcapture.SellerSpriteApiRecorder()
    if how == "throw-before-start":
        coroutine = recorder.capture_json_response(FakeResponse(f"{SITE}/x"), section="frequency", url_keyword="")
        with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as caught:
            coroutine.throw(StopIteration("early"))
    else:
        coroutine = recorder.capture_json_response(StopUrl(), section="frequency", url_keyword="")
        with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as caught:
            coroutine.send(None)
    assert isinstance(caught.value.__cause__, StopIteration)
    assert caught.value.__context__ is caught.value.__cause__
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coroutine.send(None)


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="3.12 and later let it escape from an unstarted coroutine")
def test_stop_iteration_thrown_before_start_matches_a_native_coroutine():
    async def native():
        pass

    coroutine = native()
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$"):
        coroutine.throw(StopIteration)


def test_stop_iteration_from_the_structure_test_becomes_runtime_error():
    class Stopping(netcapture.SellerSpriteApiRecorder):
        def _matches_section_payload(self, section, payload):
            raise StopIteration

    coroutine = Stopping().capture_json_response(
        FakeResponse(f"{SITE}/x", GOOD_PAYLOADS["frequency"]), section="frequency", url_keyword=""
    )
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
        coroutine.send(None)


class Text(str):
    """A str whose dunders run code that drops what the capture is reading."""

    def __new__(cls, value, victim=None):
        made = super().__new__(cls, value)
        made.victim = victim
        return made

    def __contains__(self, item):
        if self.victim is not None:
            self.victim.clear()
            gc.collect()
        return super().__contains__(item)

    def __str__(self):
        if self.victim is not None:
            self.victim.clear()
        return super().__str__()


class Status(int):
    def __index__(self):
        raise AssertionError("never converted")


def test_hostile_response_attributes_are_held_while_used():
    store = {}

    class Hostile:
        status = Status(201)

        @property
        def url(self):
            store["url"] = Text(f"{SITE}/api", store)
            return store["url"]

        async def json(self):
            store.clear()
            return {"data": [{"keyword": "k", "frequency": 1}]}

    recorder = netcapture.SellerSpriteApiRecorder()
    coroutine = recorder.capture_json_response(Hostile(), section="frequency", url_keyword="api")
    with pytest.raises(StopIteration):
        coroutine.send(None)
    record = recorder.responses["frequency"]
    assert record["url"] == f"{SITE}/api" and type(record["status"]) is Status and record["status"] == 201


def test_responses_mapping_that_mutates_while_storing():
    class Responses(dict):
        def __setitem__(self, key, value):
            recorder.__dict__.clear()  # drops this very mapping from the recorder
            gc.collect()
            super().__setitem__(key, value)

    recorder = netcapture.SellerSpriteApiRecorder()
    responses = recorder.responses = Responses()
    coroutine = recorder.capture_json_response(
        FakeResponse(f"{SITE}/x", GOOD_PAYLOADS["frequency"]), section="frequency", url_keyword=""
    )
    with pytest.raises(StopIteration):
        coroutine.send(None)
    assert list(responses) == ["frequency"] and vars(recorder) == {}
