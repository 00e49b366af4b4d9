"""Fuzzing of the response recorder: random coroutine protocol sequences against the same capture
written as a Python `async def`, hostile response and payload objects, and save_all with odd
section keys against the same steps written in Python.

Short budget by default; `TARVIK_FUZZ_SCALE=100` multiplies it.
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import json
import sys
import warnings
from urllib.parse import urlsplit

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tarvik.seller_sprite_legacy.scraping import netcapture
from tests.support.capture import SITE

from .budget import fuzz_settings

pytestmark = pytest.mark.fuzz

Recorder = netcapture.SellerSpriteApiRecorder
GOOD = {"data": [{"keyword": "k", "frequency": 1}]}


async def reference_capture(recorder, response, section, url_keyword):
    """The capture as a plain coroutine function: what the native one must match."""
    url = response.url
    if netcapture.SELLERSPRITE_DOMAIN not in urlsplit(url).netloc.lower():
        return
    if url_keyword not in url:
        return
    try:
        payload = await response.json()
    except Exception:
        return
    if not recorder._matches_section_payload(section, payload):
        return
    recorder.responses[section] = {"url": url, "status": response.status, "payload": payload}


# ---- protocol sequences ----------------------------------------------------------------------


class Body:
    """The awaited body: yields its steps, reacts to thrown errors, then ends. A step may also call
    back into the capture that awaits it (which must be refused as "already executing")."""

    def __init__(self, script, log, holder):
        self.script = script
        self.log = log
        self.holder = holder

    def __await__(self):
        steps, on_throw, ending = self.script
        for step in steps:
            if isinstance(step, tuple):  # a call back into the running capture
                op = step[1]
                self.log.append(("reenter", op, outcome(lambda op=op: drive(self.holder["coroutine"], op))))
                continue
            try:
                received = yield step
                self.log.append(("got", repr(received)))
            except BaseException as error:
                self.log.append(("caught", type(error).__name__))
                if on_throw == "swallow" and isinstance(error, Exception):
                    continue
                if on_throw == "return" and not isinstance(error, GeneratorExit):
                    return GOOD
                raise
        if ending == "good":
            return GOOD
        if ending == "bad":
            return {"data": []}
        if ending == "value-error":
            raise ValueError("bad body")
        if ending == "stop":
            raise StopIteration("inner")
        raise asyncio.CancelledError()


class Response:
    def __init__(self, script, log, holder, reenter_url):
        self.body = Body(script, log, holder)
        self.log = log
        self.holder = holder
        self.reenter_url = reenter_url
        self.status = 200

    @property
    def url(self):
        if self.reenter_url:
            self.log.append(("url-reenter", outcome(lambda: self.holder["coroutine"].send(None))))
        return f"{SITE}/api/frequency"

    def json(self):
        return self.body


THROWN = {
    "ValueError": lambda: ValueError("thrown"),
    "CancelledError": asyncio.CancelledError,
    "StopIteration": lambda: StopIteration("thrown"),
    "GeneratorExit": GeneratorExit,
}


def drive(coroutine, op):
    kind, argument = op if isinstance(op, tuple) else (op, None)
    if kind == "send":
        return coroutine.send(argument)
    if kind == "throw":
        return coroutine.throw(THROWN[argument]())
    if kind == "throw-class":  # the older forms: class alone, class and value
        return coroutine.throw(type(THROWN[argument]()))
    if kind == "throw-pair":
        error = THROWN[argument]()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return coroutine.throw(type(error), error)
    if kind == "close":
        return coroutine.close()
    if kind == "next":
        return next(coroutine.__await__())
    raise AssertionError(kind)


def outcome(action):
    try:
        return ("yield", repr(action()))
    except StopIteration as stop:
        return ("return", repr(stop.value))
    except BaseException as error:  # noqa: BLE001 - every outcome is compared
        return ("raise", type(error).__name__, str(error))


def state_of(coroutine):
    return (coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_await is None)


steps = st.lists(
    st.one_of(
        st.sampled_from(["a", 1, None]),
        st.tuples(st.just("reenter"), st.sampled_from(["send", "close", ("throw", "ValueError")])),
    ),
    max_size=4,
)
scripts = st.tuples(
    steps,
    st.sampled_from(["raise", "swallow", "return"]),
    st.sampled_from(["good", "bad", "value-error", "stop", "cancel"]),
)
operations = st.lists(
    st.one_of(
        st.just("send"),
        st.tuples(st.just("send"), st.sampled_from([None, "value", 0])),
        st.tuples(st.sampled_from(["throw", "throw-class", "throw-pair"]), st.sampled_from(sorted(THROWN))),
        st.just("close"),
        st.just("next"),
    ),
    max_size=8,
)


def run_protocol(factory, script, ops, keyword, reenter_url):
    log = []
    holder = {}
    recorder = Recorder()
    response = Response(script, log, holder, reenter_url)
    coroutine = factory(recorder, response, section="frequency", url_keyword=keyword)
    holder["coroutine"] = coroutine
    seen = []
    for op in ops:
        not_started = inspect.getcoroutinestate(coroutine) == inspect.CORO_CREATED
        result = outcome(lambda op=op, coroutine=coroutine: drive(coroutine, op))
        if not_started and sys.version_info >= (3, 12) and op[1:] == ("StopIteration",) and result[0] == "return":
            # From 3.12 a StopIteration thrown into an unstarted native coroutine reads as its return; the capture
            # turns it into RuntimeError as every started coroutine does.
            result = ("raise", "RuntimeError", "coroutine raised StopIteration")
        seen.append((op, result, state_of(coroutine)))
    seen.append(("close", outcome(coroutine.close), state_of(coroutine)))
    holder.clear()
    coroutine = None
    gc.collect()
    return seen, log, recorder.responses


@fuzz_settings(150)
@given(script=scripts, ops=operations, keyword=st.sampled_from(["api", "nope"]), reenter_url=st.booleans())
def test_protocol_sequences_match_a_python_coroutine(script, ops, keyword, reenter_url):
    expected = run_protocol(reference_capture, script, ops, keyword, reenter_url)
    actual = run_protocol(Recorder.capture_json_response, script, ops, keyword, reenter_url)
    assert actual == expected


# ---- hostile responses and payloads --------------------------------------------------------


def hostile_value(kind, victim):
    """Builds one hostile object; `victim` is a list that its dunders empty."""

    class Text(str):
        def __contains__(self, item):
            victim.clear()
            gc.collect()
            return str.__contains__(self, item)

        def __str__(self):
            victim.clear()
            return "text-from-str"

        def __eq__(self, other):
            victim.clear()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    class Number(int):
        def __index__(self):
            victim.clear()
            raise OverflowError("no index")

    class Mapping(dict):
        def get(self, key, default=None):
            victim.clear()
            gc.collect()
            value = dict.get(self, key, default)
            self.clear()
            return value

        def __contains__(self, key):
            victim.clear()
            return dict.__contains__(self, key)

    class Key:
        """A key colliding with "data" whose comparison mutates the dict being read."""

        def __init__(self, target):
            self.target = target

        def __hash__(self):
            return hash("data")

        def __eq__(self, other):
            self.target.clear()
            victim.clear()
            return False

    if kind == "text":
        return Text(f"{SITE}/api")
    if kind == "number":
        return Number(200)
    if kind == "mapping":
        return Mapping(data=Mapping(items=[], asin="a", statDto=1))
    if kind == "colliding":
        payload = {}
        payload[Key(payload)] = 1
        payload["data"] = [{"keyword": 1, "frequency": 2}]
        return payload
    if kind == "deep":
        value = []
        for _ in range(5000):
            value = [value]
        return {"data": [{"keyword": value, "frequency": value}]}
    if kind == "huge":
        return {"data": [{"keyword": "x" * 10_000, "frequency": i} for i in range(50)]}
    if kind == "surrogate":
        return {"data": {"items": ["\udc80\ud800"], "asin": "\udfff", "statDto": 1}}
    return {"data": [{"frequency": 1, "keyword": 2}]}


class HostileResponse:
    def __init__(self, url, status, payload, victim):
        self.url = url
        self.status = status
        self.payload = payload
        self.victim = victim

    async def json(self):
        self.victim.clear()
        return self.payload


@fuzz_settings(60)
@given(
    url_kind=st.sampled_from(["plain", "text", "surrogate-url"]),
    status_kind=st.sampled_from(["plain", "number"]),
    payload_kind=st.sampled_from(["plain", "mapping", "colliding", "deep", "huge", "surrogate"]),
    section=st.sampled_from(["frequency", "keyword_mining", "keyword_reverse", "reverse_stats", "x\ud800"]),
    keyword=st.sampled_from(["", "api", "\udc80"]),
)
def test_hostile_responses_match_a_python_coroutine(url_kind, status_kind, payload_kind, section, keyword):
    def run(factory):
        victim = [object() for _ in range(3)]
        url = {"plain": f"{SITE}/api", "surrogate-url": f"{SITE}/api\udc80"}.get(url_kind) or hostile_value(
            "text", victim
        )
        status = 200 if status_kind == "plain" else hostile_value("number", victim)
        response = HostileResponse(url, status, hostile_value(payload_kind, victim), victim)
        recorder = Recorder()
        result = outcome(lambda: asyncio.run(factory(recorder, response, section=section, url_keyword=keyword)))
        return result, {key: (record["url"], record["status"]) for key, record in recorder.responses.items()}

    assert run(Recorder.capture_json_response) == run(reference_capture)


# ---- save_all with odd keys ----------------------------------------------------------------


def reference_save_all(responses, target):
    named = [(f"{section}", record) for section, record in responses.items()]
    for name, _ in named:
        if "/" in name or "\0" in name or name in (".", ".."):
            raise ValueError(f"section name is not a plain file name: {name!r}")
    target.mkdir(parents=True, exist_ok=True)
    index = {}
    for name, record in named:
        path = target / f"{name}.json"
        data = json.dumps(record, ensure_ascii=False, indent=2).encode("utf-8")
        path.write_bytes(data)
        index[f"{name}_response"] = str(path)
    return index


class Formatted:
    def __init__(self, text):
        self.text = text

    def __format__(self, format_spec):
        return self.text


section_keys = st.one_of(
    st.text(st.sampled_from(["a", ".", "/", "\0", "é", "\udc80", "\ud800", " "]), max_size=4),
    st.sampled_from([".", "..", "...", "a/..", "/", ""]),
    st.integers(-5, 5),
    st.none(),
    st.text(st.sampled_from(["a", ".", "/"]), max_size=3).map(Formatted),
)
records = st.one_of(
    st.just({"url": "u", "status": 200, "payload": {}}),
    st.just({"url": "\ud800", "status": 1, "payload": {}}),
    st.just({"url": "u", "status": 1, "payload": {"bad": {1}}}),
    st.builds(lambda text: {"url": text, "status": 200, "payload": {"t": text}}, st.text(max_size=6)),
)


@fuzz_settings(100)
@given(entries=st.lists(st.tuples(section_keys, records), max_size=4))
def test_save_all_with_odd_keys_matches_python(tmp_path_factory, entries):
    def run(save):
        target = tmp_path_factory.mktemp("save") / "out"
        responses = dict(entries)
        result = tuple(str(part).replace(str(target), "<target>") for part in outcome(lambda: save(responses, target)))
        files = sorted((p.name, p.read_bytes()) for p in target.iterdir()) if target.exists() else None
        return result[:2], files

    def native(responses, target):
        recorder = Recorder()
        recorder.responses = responses
        return recorder.save_all(target)

    actual, expected = run(native), run(reference_save_all)
    if actual[0][0] == "raise":
        # the same kind of error, stopping at the same section
        assert actual == expected or (actual[0][1] == expected[0][1] and actual[1] == expected[1])
    else:
        assert actual == expected


# ---- captures driven by asyncio in random orders -------------------------------------------


class GatedResponse:
    def __init__(self, index, ending):
        self.url = f"{SITE}/api/{index}"
        self.status = 200 + index
        self.ending = ending
        self.gate = asyncio.Event()

    async def json(self):
        await self.gate.wait()
        if self.ending == "error":
            raise ValueError("no body")
        if self.ending == "bad":
            return {"data": []}
        return {"data": [{"keyword": self.url, "frequency": 1}]}


def run_scheduled(factory, captures, events):
    async def main():
        recorder = Recorder()
        responses = [GatedResponse(i, ending) for i, (_, ending) in enumerate(captures)]
        tasks = [
            asyncio.ensure_future(factory(recorder, response, section=section, url_keyword="api"))
            for response, (section, _) in zip(responses, captures, strict=True)
        ]
        for kind, index in events:
            index %= len(tasks)
            if kind == "open":
                responses[index].gate.set()
            elif kind == "cancel":
                tasks[index].cancel()
            await asyncio.sleep(0)
        for response in responses:
            response.gate.set()
        done = await asyncio.gather(*tasks, return_exceptions=True)
        return [type(result).__name__ for result in done], {
            section: (record["url"], record["status"]) for section, record in recorder.responses.items()
        }

    return asyncio.run(main())


@fuzz_settings(150)
@given(
    captures=st.lists(
        st.tuples(st.sampled_from(["frequency", "reverse_frequency"]), st.sampled_from(["good", "bad", "error"])),
        min_size=1,
        max_size=4,
    ),
    events=st.lists(st.tuples(st.sampled_from(["open", "cancel", "wait"]), st.integers(0, 3)), max_size=8),
)
def test_captures_scheduled_by_asyncio_match_python_coroutines(captures, events):
    assert run_scheduled(Recorder.capture_json_response, captures, events) == run_scheduled(
        reference_capture, captures, events
    )
