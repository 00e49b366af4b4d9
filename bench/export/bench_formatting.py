"""Per-cell cost of the marketplace, time, list and label transforms.

For each of the seventeen transform names served by the link, time, list and label formatters,
times `_apply_transform(value, name, row, site=...)` over N realistic cell values (default
20,000, the rows of a large export) and prints the best of --repeat runs as the total for N
cells and the cost per cell, next to the same loop with no transform (the dispatcher's call
overhead) and to a plain-Python version of the same rule built on the host's own builtins
(str, float, format, json.loads, datetime with zoneinfo), which is called directly, without
a dispatcher call.

The export's site is one for the whole export (--site, default US); the rows' own marketplaces
vary.

    python bench/export/bench_formatting.py [--rows 20000] [--repeat 5] [--site US]
"""

from __future__ import annotations

import argparse
import json
import random
import sys
import time
from collections.abc import Callable
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from tarvik.seller_sprite.export import xlsx  # noqa: E402
from tests.support.references import ref_keyword_time  # noqa: E402

STATIONS = ["UNITED_STATES", "JAPAN", "GERMANY", "UNITED_KINGDOM", "CANADA", "FRANCE", "ITALY", "SPAIN", "INDIA"]
WORDS = ["家居", "厨房", "收纳", "Home", "Kitchen", "Storage", "Tools", "Garden", "宠物", "Toys"]


def asin(rng: random.Random) -> str:
    return "B0" + "".join(rng.choice("ABCDEFGHJKLMNPQRSTUVWXYZ0123456789") for _ in range(8))


def make_row(rng: random.Random) -> dict[str, Any]:
    millis = rng.randrange(1_500_000_000_000, 1_760_000_000_000)
    specs = {"颜色": rng.choice(["黑色", "白色"]), "尺寸": f"{rng.randrange(10, 90)}cm", "重量": rng.random() * 3}
    return {
        "asin": asin(rng),
        "station": rng.choice(STATIONS),
        "marketId": rng.randrange(1, 11),
        "sellerId": "A" + "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(12)),
        "sellerNation": rng.choice(["CN", "HK", "US", "DE", ""]),
        "availableDate": millis,
        "updatedTime": rng.choice([millis, str(millis), millis + 0.5]),
        "specs": json.dumps(specs, ensure_ascii=False) if rng.random() < 0.7 else specs,
        "departments": [{"label": rng.choice(WORDS), "id": rng.randrange(1000)} for _ in range(rng.randrange(1, 5))],
        "purchaseRate": rng.choice([rng.random(), f"{rng.random():.4f}", None]),
        "rankPosition": {"page": rng.randrange(1, 4), "index": rng.randrange(1, 49), "pageSize": 48, "position": 7},
        "bidMin": round(rng.random() * 2, 2),
        "bidMax": round(1 + rng.random() * 3, 2),
        "top10Asins": [{"asin": asin(rng), "price": rng.random() * 50} for _ in range(rng.randrange(0, 10))],
        "tags": [rng.choice(WORDS), {"name": rng.choice(WORDS)}, None, rng.randrange(100)],
        "badges": rng.sample(list(xlsx.BADGE_LABELS), rng.randrange(0, 4)),
        "trafficSources": rng.sample(["SEARCH", "OFFICIAL", "AD", "ad"], rng.randrange(1, 3)),
        "trafficKeywordType": rng.choice(list(xlsx.TRAFFIC_KEYWORD_TYPE_LABELS)),
        "conversionKeywordType": rng.choice(list(xlsx.CONVERSION_KEYWORD_TYPE_LABELS) + ["UNKNOWN"]),
    }


# (transform name, field the column reads)
COLUMNS = [
    ("jsonObjectLines", "specs"),
    ("amazonProductUrl", "asin"),
    ("amazonSellerUrl", "sellerId"),
    ("departmentsJoin", "departments"),
    ("percentage", "purchaseRate"),
    ("dateMillis", "availableDate"),
    ("keywordReverseUpdatedTime", "updatedTime"),
    ("rankPosition", "rankPosition"),
    ("rankPage", "rankPosition"),
    ("sellerNation", "sellerNation"),
    ("bidRange", "bidMin"),
    ("asinList", "top10Asins"),
    ("listJoin", "tags"),
    ("badgeLabels", "badges"),
    ("trafficSourceLabels", "trafficSources"),
    ("trafficKeywordTypeLabels", "trafficKeywordType"),
    ("conversionKeywordTypeLabels", "conversionKeywordType"),
]


# Plain-Python versions of the rules, for scale.
def py_domain(row: dict[str, Any]) -> str:
    station = str(row.get("station") or "").upper()
    market_id = row.get("marketId")
    table = [("JAPAN", 6, "co.jp"), ("GERMANY", 4, "de"), ("UNITED_KINGDOM", 3, "co.uk"), ("CANADA", 7, "ca")]
    table += [("FRANCE", 5, "fr"), ("ITALY", 8, "it"), ("SPAIN", 9, "es"), ("INDIA", 10, "in")]
    for word, number, host in table:
        if station == word or market_id == number:
            return "www.amazon." + host
    return "www.amazon.com"


def py_lines(value: Any) -> Any:
    if isinstance(value, str):
        try:
            value = json.loads(value)
        except ValueError:
            return value
    return "\n".join(f"{k}:{v}" for k, v in value.items()) if isinstance(value, dict) else value


def py_labels(table: dict[str, str]) -> Callable[[Any, dict[str, Any], str], str]:
    def join(value: Any, row: dict[str, Any], site: str) -> str:
        items = value if isinstance(value, list) else [value]
        return "/".join(p for p in (table.get(str(i), str(i)) for i in items) if p)

    return join


PYTHON: dict[str, Callable[[Any, dict[str, Any], str], Any]] = {
    "jsonObjectLines": lambda v, r, s: py_lines(v),
    "amazonProductUrl": lambda v, r, s: f"https://{py_domain(r)}/dp/{v}",
    "amazonSellerUrl": lambda v, r, s: f"https://{py_domain(r)}/gp/help/seller/at-a-glance.html?seller={v}",
    "departmentsJoin": lambda v, r, s: "&".join(
        str(i.get("label")) for i in v if isinstance(i, dict) and i.get("label")
    ),
    "percentage": lambda v, r, s: "" if v is None else f"{float(v) * 100:.2f}%",
    "dateMillis": lambda v, r, s: datetime.fromtimestamp(float(v) / 1000, UTC).strftime("%Y-%m-%d"),
    "keywordReverseUpdatedTime": lambda v, r, s: ref_keyword_time(v, s),
    "rankPosition": lambda v, r, s: v.get("position"),
    "rankPage": lambda v, r, s: f"第{v['page']}页,{v['index']}/{v['pageSize']}",
    "sellerNation": lambda v, r, s: "" if v == "" else ("CN(HK)" if v == "HK" else str(v)),
    "bidRange": lambda v, r, s: (
        f"{xlsx.currency_label(s)}{float(r['bidMin']):.2f}-{xlsx.currency_label(s)}{float(r['bidMax']):.2f}"
    ),
    "asinList": lambda v, r, s: ",".join(str(i.get("asin")) for i in v if isinstance(i, dict) and i.get("asin")),
    "listJoin": lambda v, r, s: "/".join(
        str(i.get("name")) if isinstance(i, dict) else str(i) for i in v if i is not None
    ),
    "badgeLabels": py_labels(xlsx.BADGE_LABELS),
    "trafficSourceLabels": py_labels(xlsx.TRAFFIC_SOURCE_LABELS),
    "trafficKeywordTypeLabels": py_labels(xlsx.TRAFFIC_KEYWORD_TYPE_LABELS),
    "conversionKeywordTypeLabels": py_labels(xlsx.CONVERSION_KEYWORD_TYPE_LABELS),
}


def best_of(repeat: int, run: Callable[[], None]) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--site", default="US")
    options = parser.parse_args()

    rng = random.Random(20261216)
    rows = [make_row(rng) for _ in range(options.rows)]
    sites = [options.site] * len(rows)
    apply = xlsx._apply_transform
    n = len(rows)

    print(f"{n} cells per transform, site {options.site}, best of {options.repeat}")
    print(f"{'transform':<30}{'total ms':>10}{'ns/cell':>10}{'python ns/cell':>16}{'speed-up':>10}")
    cells = [(row[field], row, site) for (_, field) in COLUMNS[:1] for row, site in zip(rows, sites, strict=True)]

    def bare() -> None:
        for value, row, site in cells:
            apply(value, None, row, site=site)

    base = best_of(options.repeat, bare)
    print(f"{'(no transform)':<30}{base * 1e3:>10.1f}{base / n * 1e9:>10.0f}")
    total = 0.0
    for name, field in COLUMNS:
        cells = [(row[field], row, site) for row, site in zip(rows, sites, strict=True)]

        def native(name: str = name, cells: list[tuple[Any, dict[str, Any], str]] = cells) -> None:
            for value, row, site in cells:
                apply(value, name, row, site=site)

        reference = PYTHON[name]

        def python(
            reference: Callable[[Any, dict[str, Any], str], Any] = reference,
            cells: list[tuple[Any, dict[str, Any], str]] = cells,
        ) -> None:
            for value, row, site in cells:
                reference(value, row, site)

        elapsed = best_of(options.repeat, native)
        plain = best_of(max(1, options.repeat // 2), python)
        total += elapsed
        print(
            f"{name:<30}{elapsed * 1e3:>10.1f}{elapsed / n * 1e9:>10.0f}{plain / n * 1e9:>16.0f}"
            f"{plain / elapsed:>9.1f}x"
        )
    print(f"{'all seventeen':<30}{total * 1e3:>10.1f}{total / n / len(COLUMNS) * 1e9:>10.0f}")


if __name__ == "__main__":
    main()
