"""Memory stays flat over many captures of mixed responses.

Runs captures that are recorded, ignored for their host, their URL keyword or their structure,
fail to decode, or are cancelled while awaiting the body, all on one recorder, and compares the
process's memory after a warm-up with the memory at the end: the only lasting data are the kept
records (one per section), so nothing may grow.

    PYTHONPATH=src python3 bench/netcapture/memory_soak.py [--captures 100000]

Exits with status 1 when memory grew.
"""

import argparse
import asyncio
import gc
import json
import os
import sys
import time

from tarvik.seller_sprite_legacy.scraping import netcapture

SITE = "https://www.sellersprite.com"
KINDS = 6  # captures per round, one of each kind


class FakeResponse:
    __slots__ = ("url", "status", "text", "gate")

    def __init__(self, url, text, status=200, gate=None):
        self.url = url
        self.status = status
        self.text = text
        self.gate = gate

    async def json(self):
        if self.gate is not None:
            await self.gate.wait()
        return json.loads(self.text)


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def rounds(recorder, count):
    capture = recorder.capture_json_response
    for i in range(count):
        body = json.dumps({"data": [{"keyword": f"k{i}", "frequency": i}], "page": i})
        await capture(
            FakeResponse(f"{SITE}/v2/keyword-frequency?page={i}", body),
            section="frequency",
            url_keyword="keyword-frequency",
        )
        await capture(
            FakeResponse(f"https://other.example/keyword-frequency?{i}", body),
            section="frequency",
            url_keyword="keyword-frequency",
        )
        await capture(FakeResponse(f"{SITE}/v2/user?{i}", body), section="frequency", url_keyword="keyword-frequency")
        await capture(
            FakeResponse(f"{SITE}/v2/keyword-mining?{i}", body), section="keyword_mining", url_keyword="keyword-mining"
        )
        await capture(
            FakeResponse(f"{SITE}/v2/keyword-frequency?{i}", "<html>" + body), section="frequency", url_keyword=""
        )
        task = asyncio.ensure_future(
            capture(
                FakeResponse(f"{SITE}/v2/reverse-stats?{i}", body, gate=asyncio.Event()),
                section="reverse_stats",
                url_keyword="",
            )
        )
        await asyncio.sleep(0)  # the capture now waits for the body
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass


def measure():
    gc.collect()
    return rss_bytes(), sys.getallocatedblocks(), len(gc.get_objects())


def soak(captures, warmup_captures=12_000):
    recorder = netcapture.SellerSpriteApiRecorder()

    async def main():
        await rounds(recorder, warmup_captures // KINDS)
        before = measure()
        started = time.perf_counter()
        await rounds(recorder, captures // KINDS)
        elapsed = time.perf_counter() - started
        return before, measure(), elapsed

    before, after, elapsed = asyncio.run(main())
    assert list(recorder.responses) == ["frequency"]
    return before, after, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--captures", type=int, default=100_000)
    parser.add_argument("--max-rss-growth-kib", type=int, default=1024)
    parser.add_argument("--max-block-growth", type=int, default=200)
    parser.add_argument("--max-object-growth", type=int, default=100)
    args = parser.parse_args()
    captures = args.captures // KINDS * KINDS
    (rss0, blocks0, objects0), (rss1, blocks1, objects1), elapsed = soak(captures)
    print(
        f"captures: {captures} in {elapsed:.1f} s ({captures / elapsed:,.0f}/s), mixed kinds: recorded, "
        "other host, no keyword, wrong structure, undecodable, cancelled"
    )
    print(f"rss: {rss0 / 1024:,.0f} KiB -> {rss1 / 1024:,.0f} KiB (growth {(rss1 - rss0) / 1024:+,.0f} KiB)")
    print(f"allocated blocks: {blocks0:,} -> {blocks1:,} (growth {blocks1 - blocks0:+,})")
    print(f"gc-tracked objects: {objects0:,} -> {objects1:,} (growth {objects1 - objects0:+,})")
    flat = (
        rss1 - rss0 <= args.max_rss_growth_kib * 1024
        and blocks1 - blocks0 <= args.max_block_growth
        and objects1 - objects0 <= args.max_object_growth
    )
    print("memory flat" if flat else "MEMORY GREW")
    return 0 if flat else 1


if __name__ == "__main__":
    sys.exit(main())
