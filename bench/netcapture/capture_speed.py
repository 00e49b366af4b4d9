"""Captures per second against the cost of awaiting the response's json() alone.

For each kind of response the same loop runs twice in one event loop: once awaiting
`response.json()` directly (the baseline: what any consumer of the body pays), once awaiting
`recorder.capture_json_response(...)`. The recorder's own work is the difference.

Two fake bodies: "decoded" parses a ~1 KiB JSON text on each json() call, as Playwright does;
"ready" returns an already-decoded object, so the baseline is nothing but a coroutine call.

    PYTHONPATH=src python3 bench/netcapture/capture_speed.py [--iterations 30000] [--repeat 5]

Times are the process's CPU time (time.process_time), so other work on the machine disturbs
them less. For an outside, whole-process view, `--only json` or `--only capture` with `--case`
runs one loop alone, to be timed by an external tool against the other.
"""

import argparse
import asyncio
import functools
import json
import time

from tarvik.seller_sprite_legacy.scraping import netcapture

SITE = "https://www.sellersprite.com"
BODY = {
    "code": "OK",
    "message": "success",
    "data": [
        {"keyword": f"phone case {i}", "frequency": 1000 - i, "searches": 12345 + i, "rank": i, "trend": [1, 2, 3]}
        for i in range(10)
    ],
}
TEXT = json.dumps(BODY)


class ReadyResponse:
    __slots__ = ("url", "status", "body")

    def __init__(self, url, body):
        self.url = url
        self.status = 200
        self.body = body

    async def json(self):
        return self.body


class DecodingResponse(ReadyResponse):
    """Its body is JSON text, parsed at each json() call."""

    __slots__ = ()

    async def json(self):
        return json.loads(self.body)


CASES = [
    # name, url, section, url keyword, reaches json()
    (
        "matching (recorded)",
        f"{SITE}/v2/keyword-frequency/list?keyword=phone+case&page=1",
        "frequency",
        "keyword-frequency",
        True,
    ),
    (
        "wrong structure",
        f"{SITE}/v2/keyword-mining/list?keyword=phone+case&page=1",
        "keyword_mining",
        "keyword-mining",
        True,
    ),
    (
        "other host",
        "https://cdn.thirdparty.example/v2/keyword-frequency/list?keyword=phone+case",
        "frequency",
        "keyword-frequency",
        False,
    ),
    ("no URL keyword", f"{SITE}/v2/user/info?lang=zh", "frequency", "keyword-frequency", False),
]


async def per_call(make_awaitable, iterations):
    started = time.process_time()
    for _ in range(iterations):
        await make_awaitable()
    return (time.process_time() - started) / iterations


BODY_KINDS = {"decoded": lambda url: DecodingResponse(url, TEXT), "ready": lambda url: ReadyResponse(url, BODY)}


async def run_one(only, case, body_kind, iterations):
    name, url, section, keyword, _ = CASES[case]
    response = BODY_KINDS[body_kind](url)
    recorder = netcapture.SellerSpriteApiRecorder()
    if only == "json":
        return await per_call(response.json, iterations)
    return await per_call(
        lambda: recorder.capture_json_response(response, section=section, url_keyword=keyword), iterations
    )


async def run(iterations, repeat):
    recorder = netcapture.SellerSpriteApiRecorder()
    capture = recorder.capture_json_response
    rows = []
    for body_kind, make_response in BODY_KINDS.items():
        for name, url, section, keyword, reaches_json in CASES:
            response = make_response(url)
            baseline = capture_time = float("inf")
            for _ in range(repeat):  # best of `repeat`, alternating so both see the same machine state
                baseline = min(baseline, await per_call(response.json, iterations))
                capture_time = min(
                    capture_time,
                    await per_call(
                        functools.partial(capture, response, section=section, url_keyword=keyword), iterations
                    ),
                )
            rows.append((body_kind, name, reaches_json, baseline, capture_time))
    assert list(recorder.responses) == ["frequency"]
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=30_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", choices=["json", "capture"], help="run one loop alone")
    parser.add_argument("--case", type=int, default=0, help="index into the response kinds (with --only)")
    parser.add_argument("--body", choices=sorted(BODY_KINDS), default="decoded", help="body kind (with --only)")
    args = parser.parse_args()
    if args.only:
        seconds = asyncio.run(run_one(args.only, args.case, args.body, args.iterations))
        print(f"{args.only} {CASES[args.case][0]} {args.body}: {seconds * 1e9:.0f} ns per await")
        return
    rows = asyncio.run(run(args.iterations, args.repeat))
    print(
        f"{'body':8} {'response':22} {'await json() alone':>20} {'capture':>16} "
        f"{'recorder work':>15} {'of baseline':>12}"
    )
    for body_kind, name, reaches_json, baseline, capture_time in rows:
        own = capture_time - baseline if reaches_json else capture_time
        print(
            f"{body_kind:8} {name:22} {1 / baseline:14,.0f}/s {baseline * 1e9:4.0f}ns "
            f"{1 / capture_time:10,.0f}/s {capture_time * 1e9:4.0f}ns {own * 1e9:12.0f} ns {own / baseline:11.0%}"
        )
    print(
        "recorder work: capture time minus the baseline when the body is read; the whole capture "
        "time when it is not (other host, no keyword)."
    )


if __name__ == "__main__":
    main()
