"""capture_json_response as a coroutine function and its coroutine objects, driven by hand and by asyncio."""

import asyncio
import collections.abc
import gc
import inspect
import sys
import types
import warnings
import weakref

import pytest

from tarvik.seller_sprite_legacy.scraping import netcapture

from .conftest import GOOD_PAYLOADS, SITE, FakeResponse, run_now

Recorder = netcapture.SellerSpriteApiRecorder

CAPTURE_DOC = (
    "按 URL 关键词捕获 JSON 响应。\n\nArgs:\n"
    "    response: Playwright response 对象。\n"
    "    section: 响应所属业务分区，例如 frequency 或 keyword_mining。\n"
    "    url_keyword: URL 中用于匹配接口的关键词。"
)


class Step:
    """An awaitable that suspends once, hands back what it was sent, and can catch a thrown error."""

    def __init__(self, body, catch=None):
        self.body = body
        self.catch = catch
        self.received = []
        self.closed = False

    def __await__(self):
        try:
            self.received.append((yield "tick"))
        except BaseException as error:
            if self.catch is None or not isinstance(error, self.catch):
                raise
            self.received.append(error)
        finally:
            self.closed = True
        return self.body


class StepResponse:
    def __init__(self, step, url=f"{SITE}/api/frequency", status=200):
        self.url = url
        self.status = status
        self.step = step

    async def json(self):
        return await self.step


def start(recorder, response, section="frequency"):
    coroutine = recorder.capture_json_response(response, section=section, url_keyword="api")
    assert coroutine.send(None) == "tick"
    return coroutine


def test_coroutine_function_checks_on_class_and_instance():
    recorder = Recorder()
    for function in (Recorder.capture_json_response, recorder.capture_json_response):
        assert inspect.iscoroutinefunction(function)
        assert asyncio.iscoroutinefunction(function)
    assert isinstance(recorder.capture_json_response, types.MethodType)
    assert recorder.capture_json_response.__func__ is Recorder.__dict__["capture_json_response"]
    assert Recorder.capture_json_response._is_coroutine is asyncio.coroutines._is_coroutine
    assert str(inspect.signature(Recorder.capture_json_response)) == "(self, response, *, section, url_keyword)"
    assert str(inspect.signature(recorder.capture_json_response)) == "(response, *, section, url_keyword)"
    assert Recorder.capture_json_response.__name__ == "capture_json_response"
    assert Recorder.capture_json_response.__qualname__ == "SellerSpriteApiRecorder.capture_json_response"
    # the other methods are plain functions
    assert not inspect.iscoroutinefunction(recorder.get_payload)
    # called through the class with the recorder passed explicitly
    response = FakeResponse(f"{SITE}/api", GOOD_PAYLOADS["frequency"])
    asyncio.run(Recorder.capture_json_response(recorder, response, section="frequency", url_keyword="api"))
    assert recorder.get_payload("frequency") == GOOD_PAYLOADS["frequency"]


def test_documentation_texts():
    assert Recorder.__doc__ == "记录 Playwright 捕获到的 JSON 响应。"
    assert Recorder.capture_json_response.__doc__ == CAPTURE_DOC
    assert inspect.getdoc(Recorder().capture_json_response) == CAPTURE_DOC
    assert Recorder._matches_section_payload.__doc__ == "按响应结构识别目标接口，避免误收页面辅助接口。"
    assert Recorder.get_payload.__doc__ == "读取指定分区的响应 payload。"
    assert Recorder.save_all.__doc__ == "将已捕获响应写入目录，返回文件索引。"
    assert Recorder.__init__.__doc__ is None
    assert str(inspect.signature(Recorder)) == "()"
    assert str(inspect.signature(Recorder().get_payload)) == "(section)"
    assert str(inspect.signature(Recorder().save_all)) == "(target_dir)"
    assert str(inspect.signature(Recorder()._matches_section_payload)) == "(section, payload)"


def test_coroutine_objects_are_accepted_by_asyncio():
    recorder = Recorder()
    coroutine = recorder.capture_json_response(FakeResponse(f"{SITE}/x"), section="frequency", url_keyword="")
    assert asyncio.iscoroutine(coroutine)
    assert isinstance(coroutine, collections.abc.Coroutine)
    assert inspect.isawaitable(coroutine)
    awaiting = coroutine.__await__()
    assert iter(awaiting) is awaiting and isinstance(awaiting, collections.abc.Iterator)
    with pytest.raises(TypeError):
        iter(coroutine)  # like a native coroutine, not itself iterable
    assert "SellerSpriteApiRecorder.capture_json_response" in repr(coroutine)
    coroutine.close()

    async def main():
        body = GOOD_PAYLOADS["frequency"]
        task = asyncio.create_task(
            recorder.capture_json_response(FakeResponse(f"{SITE}/t", body), section="frequency", url_keyword="")
        )
        assert "coro=<SellerSpriteApiRecorder.capture_json_response()>" in repr(task)
        assert await task is None
        assert "result=None" in repr(task)
        results = await asyncio.gather(
            *(
                recorder.capture_json_response(FakeResponse(f"{SITE}/{i}", body), section="frequency", url_keyword="")
                for i in range(5)
            )
        )
        assert results == [None] * 5
        return await asyncio.wait_for(
            recorder.capture_json_response(FakeResponse(f"{SITE}/w", body), section="frequency", url_keyword=""), 5
        )

    assert asyncio.run(main()) is None
    assert recorder.responses["frequency"]["url"] == f"{SITE}/w"


def test_send_passes_values_through_and_returns_at_stop_iteration():
    recorder = Recorder()
    step = Step(GOOD_PAYLOADS["frequency"])
    coroutine = start(recorder, StepResponse(step))
    assert coroutine.cr_suspended and coroutine.cr_await is not None and not coroutine.cr_running
    with pytest.raises(StopIteration) as stop:
        coroutine.send("hello")
    assert stop.value.value is None
    assert step.received == ["hello"] and step.closed
    assert recorder.responses["frequency"]["payload"] is step.body
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)
    assert coroutine.close() is None


def test_iteration_protocol_drives_the_capture():
    recorder = Recorder()
    step = Step(GOOD_PAYLOADS["frequency"])
    iterator = recorder.capture_json_response(StepResponse(step), section="frequency", url_keyword="api").__await__()
    assert list(iterator) == ["tick"]
    assert "frequency" in recorder.responses


def test_send_non_none_before_start_is_refused():
    coroutine = Recorder().capture_json_response(FakeResponse(f"{SITE}/x"), section="frequency", url_keyword="")
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coroutine.send(1)
    coroutine.close()


def test_throw_reaches_the_body_and_its_answer_is_used():
    recorder = Recorder()
    step = Step(GOOD_PAYLOADS["frequency"], catch=ValueError)
    coroutine = start(recorder, StepResponse(step))
    with pytest.raises(StopIteration):
        coroutine.throw(ValueError("retry"))
    assert isinstance(step.received[0], ValueError)
    assert recorder.responses["frequency"]["payload"] is step.body


@pytest.mark.parametrize(
    ("thrown", "ends_with"),
    [
        (ValueError, StopIteration),
        (ValueError("as instance"), StopIteration),
        (OSError("no body"), StopIteration),
        (asyncio.CancelledError, asyncio.CancelledError),
        (KeyboardInterrupt, KeyboardInterrupt),
        (GeneratorExit, GeneratorExit),
    ],
    ids=["class", "instance", "oserror", "cancelled", "interrupt", "generator-exit"],
)
def test_error_thrown_in_is_swallowed_unless_it_interrupts(thrown, ends_with):
    # An ordinary error ends the capture with nothing kept; an interruption propagates.
    recorder = Recorder()
    step = Step(GOOD_PAYLOADS["frequency"])
    coroutine = start(recorder, StepResponse(step))
    with pytest.raises(ends_with):
        coroutine.throw(thrown)
    assert recorder.responses == {} and step.closed
    assert coroutine.close() is None


def test_throw_before_start_raises_it_and_ends_the_coroutine():
    coroutine = Recorder().capture_json_response(FakeResponse(f"{SITE}/x"), section="frequency", url_keyword="")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="early"):
            coroutine.throw(ValueError("early"))
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coroutine.send(None)
        del coroutine
        gc.collect()


@pytest.mark.parametrize(
    "args, error",
    [
        ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
        ((ValueError("x"), 1), "instance exception may not have a separate value"),
        ((ValueError, None, 1), "throw() third argument must be a traceback object"),
        ((), "throw expected at least 1 argument, got 0"),
    ],
)
def test_throw_argument_errors(args, error):
    coroutine = Recorder().capture_json_response(FakeResponse(f"{SITE}/x"), section="frequency", url_keyword="")
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as caught:
            coroutine.throw(*args)
    assert str(caught.value) == error
    # From 3.12 on the host warns about the three-argument form, as for a native coroutine.
    deprecated = sys.version_info >= (3, 12) and len(args) > 1
    assert [w.category for w in warned] == ([DeprecationWarning] if deprecated else [])
    coroutine.close()


def test_close_while_suspended_closes_the_body_and_records_nothing():
    recorder = Recorder()
    step = Step(GOOD_PAYLOADS["frequency"])
    coroutine = start(recorder, StepResponse(step))
    assert coroutine.close() is None
    assert step.closed and recorder.responses == {}
    assert not coroutine.cr_suspended and coroutine.cr_await is None
    with pytest.raises(RuntimeError):
        coroutine.send(None)


def test_close_before_start_does_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coroutine = Recorder().capture_json_response(FakeResponse(f"{SITE}/x"), section="frequency", url_keyword="")
        assert coroutine.close() is None
        del coroutine
        gc.collect()


def test_dropping_an_unstarted_coroutine_warns_like_a_native_one():
    response = FakeResponse(f"{SITE}/x")
    alive = weakref.ref(response)
    coroutine = Recorder().capture_json_response(response, section="frequency", url_keyword="")
    del response
    with pytest.warns(
        RuntimeWarning, match="coroutine 'SellerSpriteApiRecorder.capture_json_response' was never awaited"
    ):
        del coroutine
        gc.collect()
    assert alive() is None


def test_reentrant_send_is_refused():
    holder = {}

    class Reentrant(FakeResponse):
        async def json(self):
            with pytest.raises(ValueError, match="coroutine already executing"):
                holder["coroutine"].send(None)
            with pytest.raises(ValueError, match="coroutine already executing"):
                holder["coroutine"].close()
            return GOOD_PAYLOADS["frequency"]

    recorder = Recorder()
    holder["coroutine"] = recorder.capture_json_response(Reentrant(f"{SITE}/x"), section="frequency", url_keyword="")
    with pytest.raises(StopIteration):
        holder["coroutine"].send(None)
    assert "frequency" in recorder.responses


def test_suspended_coroutine_dropped_mid_await_is_closed_and_freed():
    recorder = Recorder()
    step = Step(GOOD_PAYLOADS["frequency"])
    response = StepResponse(step)
    alive_response = weakref.ref(response)
    coroutine = start(recorder, response)
    alive_coroutine = weakref.ref(coroutine)
    del response, coroutine
    gc.collect()
    assert alive_coroutine() is None and alive_response() is None
    assert step.closed and recorder.responses == {}


def test_cycle_through_the_response_is_collected():
    recorder = Recorder()
    step = Step(GOOD_PAYLOADS["frequency"])
    response = StepResponse(step)
    coroutine = start(recorder, response)
    response.coroutine = coroutine  # response -> coroutine -> response
    alive = weakref.ref(coroutine)
    del response, coroutine
    gc.collect()
    assert alive() is None and step.closed


def _captures_of_every_kind(recorder, response_of, payload):
    """Every way a capture can end, repeated, with one response and one payload object."""
    for _ in range(50):
        # completed and recorded, completed and ignored (keyword, structure), never started
        for keyword, section in (("api", "frequency"), ("nope", "frequency"), ("api", "keyword_mining")):
            coroutine = recorder.capture_json_response(response_of(Step(payload)), section=section, url_keyword=keyword)
            try:
                while True:
                    coroutine.send(None)
            except StopIteration:
                pass
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            recorder.capture_json_response(response_of(Step(payload)), section="frequency", url_keyword="api")
        # thrown into, closed early, dropped mid-await
        coroutine = start(recorder, response_of(Step(payload)))
        with pytest.raises(StopIteration):
            coroutine.throw(ValueError)
        coroutine = start(recorder, response_of(Step(payload)))
        with pytest.raises(asyncio.CancelledError):
            coroutine.throw(asyncio.CancelledError())
        start(recorder, response_of(Step(payload))).close()
        start(recorder, response_of(Step(payload)))
        # failing before the await
        with pytest.raises(ValueError):
            coroutine = recorder.capture_json_response(
                StepResponse(Step(payload), url="http://[oops/api"), section="frequency", url_keyword="api"
            )
            coroutine.send(None)


def test_no_reference_is_leaked_whatever_the_ending():
    recorder = Recorder()
    payload = {"data": [{"keyword": "k", "frequency": 1}]}
    url = f"{SITE}/api/frequency"
    section = "frequency"
    response = StepResponse(None, url=url)

    def response_of(step):
        response.step = step
        return response

    _captures_of_every_kind(recorder, response_of, payload)  # warm-up: caches, the kept record
    recorder.responses.clear()
    response.step = None
    gc.collect()
    before = [sys.getrefcount(obj) for obj in (response, payload, url, section, recorder)]
    _captures_of_every_kind(recorder, response_of, payload)
    recorder.responses.clear()
    response.step = None
    gc.collect()
    after = [sys.getrefcount(obj) for obj in (response, payload, url, section, recorder)]
    assert after == before


def test_running_state_is_visible_while_executing():
    seen = {}

    class Peek(FakeResponse):
        async def json(self):
            seen["running"] = seen["coroutine"].cr_running
            return GOOD_PAYLOADS["frequency"]

    seen["coroutine"] = Recorder().capture_json_response(Peek(f"{SITE}/x"), section="frequency", url_keyword="")
    with pytest.raises(StopIteration):
        seen["coroutine"].send(None)
    assert seen["running"] is True


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the three-argument throw() warns from 3.12 on")
def test_three_argument_throw_warns_once_like_a_native_coroutine():
    async def native(response):
        try:
            await response.json()
        except Exception:
            return

    counts = []
    for make in (native, lambda r: Recorder().capture_json_response(r, section="frequency", url_keyword="api")):
        step = Step(GOOD_PAYLOADS["frequency"], catch=ValueError)
        coroutine = make(StepResponse(step))
        assert coroutine.send(None) == "tick"
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            with pytest.raises(StopIteration):
                coroutine.throw(ValueError, ValueError("x"))
        counts.append([w.category for w in warned])
        assert isinstance(step.received[0], ValueError)
    assert counts[0] == counts[1] == [DeprecationWarning]


def test_generator_coroutines_are_awaited_and_plain_generators_refused():
    # `json()` handing back a generator: awaitable when types.coroutine marked its code, as `await`
    # decides by the generator's code flags; refused otherwise.
    @types.coroutine
    def marked():
        sent = yield "tick"
        assert sent is None
        return GOOD_PAYLOADS["frequency"]

    def plain():
        yield "tick"

    class GeneratorResponse:
        url, status = f"{SITE}/api/frequency", 200

        def __init__(self, make):
            self.make = make

        def json(self):
            return self.make()

    recorder = Recorder()
    assert list(
        recorder.capture_json_response(GeneratorResponse(marked), section="frequency", url_keyword="api").__await__()
    ) == ["tick"]
    assert recorder.responses["frequency"]["payload"] == GOOD_PAYLOADS["frequency"]

    # A plain generator cannot be awaited: the capture meets the host's TypeError, an ordinary
    # error, and ends at once (never driving the generator) without recording anything.
    other = Recorder()
    assert (
        run_now(other.capture_json_response(GeneratorResponse(plain), section="frequency", url_keyword="api")) is None
    )
    assert other.responses == {}
