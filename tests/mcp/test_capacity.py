"""A shared HTTP server under slow backends: the total deadline of backend calls and token requests,
the cap on calls in flight, and other callers being served meanwhile."""

from __future__ import annotations

import threading
import time
from collections.abc import Iterator
from pathlib import Path

import anyio
import pytest

from .conftest import DripBackend, HttpServer, RecordingBackend, add_system, error_text, structured

DEADLINE = 9.0  # room for all the slow calls to be in flight at once on a loaded machine
SLOW_CALLS = 45


@pytest.fixture
def drip() -> Iterator[DripBackend]:
    served = DripBackend(interval=0.5)
    yield served
    served.close()


def test_slow_backends_hold_up_no_one(home: Path, tmp_path: Path, backend: RecordingBackend, drip: DripBackend) -> None:
    add_system(home, "slow", f"{drip.url}/slow")
    server = HttpServer(
        home,
        tmp_path / "server.log",
        TARVIK_BACKEND_TIMEOUT=str(DEADLINE),
        TARVIK_MCP_MAX_CALLS=str(SLOW_CALLS + 1),
    )
    slow_outcomes: list[tuple[str, float]] = []

    ready = anyio.Event()

    async def slow_caller(number: int, wait: bool = True) -> None:
        async with server.session(**{"X-Tarvik-Session": f"slow-caller-{number}"}) as client:
            if wait:
                await ready.wait()
            started = time.monotonic()
            result = await client.call_tool("backend_request", {"alias": "slow", "path": "drip"})
            slow_outcomes.append((error_text(result), time.monotonic() - started))

    async def fast_call(client: object, number: int) -> float:
        started = time.monotonic()
        result = await client.call_tool("backend_request", {"alias": "erp", "path": f"fast/{number}"})  # type: ignore[attr-defined]
        assert structured(result)["status"] == 200
        return time.monotonic() - started

    async def wait_for(count: int) -> None:
        while drip.active < count:
            await anyio.sleep(0.02)

    async def scenario() -> None:
        with anyio.fail_after(90):
            async with server.session(**{"X-Tarvik-Session": "fast-caller"}) as fast:
                async with anyio.create_task_group() as group:
                    for number in range(SLOW_CALLS):
                        group.start_soon(slow_caller, number)
                    await anyio.sleep(1)  # the clients connect, then all call at once
                    ready.set()
                    await wait_for(SLOW_CALLS)
                    # Every slow call is in flight: another caller is still answered at once.
                    assert await fast_call(fast, 0) < DEADLINE / 2
                    # One more slow call fills the cap: the next call is refused, not queued.
                    group.start_soon(slow_caller, SLOW_CALLS, False)
                    await wait_for(SLOW_CALLS + 1)
                    busy = error_text(await fast.call_tool("backend_request", {"alias": "erp", "path": "x"}))
                    assert "busy" in busy
                # The deadlines freed every place: served again.
                assert await fast_call(fast, 1) < DEADLINE

                # A token endpoint that drips is cut off at the deadline too, and its worker freed.
                drip.drip_tokens = True
                async with server.session(**{"X-Tarvik-Session": "token-drip"}) as client:
                    started = time.monotonic()
                    text = error_text(await client.call_tool("backend_request", {"alias": "slow", "path": "x"}))
                    assert "TARVIK_BACKEND_TIMEOUT" in text
                    assert DEADLINE - 0.5 < time.monotonic() - started < DEADLINE + 5
                await anyio.sleep(2 * drip.interval)
                assert await fast_call(fast, 2) < DEADLINE

    try:
        anyio.run(scenario)
    finally:
        log = server.close()
    assert len(slow_outcomes) == SLOW_CALLS + 1
    for text, seconds in slow_outcomes:
        assert "TARVIK_BACKEND_TIMEOUT" in text
        # No slow call hangs; the deadline itself is timed closely above. A call's token request and
        # its backend request each have the deadline, one after the other, so on a slow machine
        # (the sanitizers) a call may take more than one deadline from the client's side.
        assert seconds < 2 * DEADLINE + 10
    assert "Traceback" not in log


def test_a_worker_past_its_deadline_is_interrupted_and_gives_its_place_back() -> None:
    from tarvik.mcp import running

    slots = running.CallSlots(1)
    progress: list[int] = []

    def stuck() -> None:
        for step in range(400):  # a request reading one byte at a time, for 20 s
            progress.append(step)
            time.sleep(0.05)

    async def scenario() -> None:
        slot = slots.take()
        try:
            with pytest.raises(running.DeadlineExceeded):
                await running.run_blocking(stuck, slot, 0.3)
        finally:
            slot.release()

    started = time.monotonic()
    anyio.run(scenario)
    assert time.monotonic() - started < 2
    deadline = time.monotonic() + 5
    while slots.in_flight and time.monotonic() < deadline:
        time.sleep(0.01)
    assert slots.in_flight == 0 and len(progress) < 40
    assert not [thread for thread in threading.enumerate() if thread.name == "tarvik-mcp-call"]
    # Work that ends in time is unaffected, its result and errors come back as they are.
    slot = slots.take()
    assert anyio.run(lambda: running.run_blocking(lambda: 7, slot, 5)) == 7
    with pytest.raises(KeyError):
        missing: dict[str, int] = {}
        anyio.run(lambda: running.run_blocking(lambda: missing["x"], slot, 5))
    slot.release()
    with pytest.raises(running.Busy):
        slots.take(), slots.take()
