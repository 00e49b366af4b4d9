"""UTC dates and the China/site two-line time, against datetime and zoneinfo."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from datetime import UTC, datetime, timedelta, timezone
from typing import Any
from zoneinfo import ZoneInfo

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

from tarvik.seller_sprite.export import xlsx
from tests.support.paths import SRC
from tests.support.references import ref_date_millis, ref_keyword_time

from .conftest import apply, outcome, same


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (1700000000000, "2023-11-14"),
        (1.7e12, "2023-11-14"),
        ("1700000000000", "2023-11-14"),
        (" 1_700_000_000_000 ", "2023-11-14"),
        (0, "1970-01-01"),
        (False, "1970-01-01"),
        (1700006399999, "2023-11-14"),  # the fraction of a second never rounds the date up
        (1700006400000, "2023-11-15"),
        (253402300799999, "9999-12-31"),
        ("", ""),
        (None, ""),
    ],
)
def test_date_millis(value: Any, expected: str) -> None:
    assert apply(value, "dateMillis") == expected
    assert xlsx._date_millis(value) == expected


@pytest.mark.parametrize(
    ("value", "error"),
    [
        ("abc", ValueError),
        ([1], TypeError),
        ({}, TypeError),
        (float("nan"), ValueError),
        (float("inf"), OverflowError),
        (253402300800000, ValueError),  # year 10000
        (10**400, OverflowError),
    ],
)
def test_timestamps_that_fail(value: Any, error: type[Exception]) -> None:
    with pytest.raises(error):
        apply(value, "dateMillis")
    with pytest.raises(error):
        apply(value, "keywordReverseUpdatedTime", site="US")


@pytest.mark.parametrize(
    ("site", "expected"),
    [
        ("us", "中11.15 06:13\n美11.14 14:13"),
        ("US", "中11.15 06:13\n美11.14 14:13"),
        ("ca", "中11.15 06:13\n加11.14 14:13"),
        ("cn", "中11.15 06:13\nCN11.15 06:13"),
        ("gb", "中11.15 06:13\nGB11.15 06:13"),  # unknown code: China's zone, the code as label
        ("in", "中11.15 06:13\n印11.15 03:43"),
        ("uk", "中11.15 06:13\n英11.14 22:13"),
        ("ß", "中11.15 06:13\nSS11.15 06:13"),
    ],
)
def test_keyword_reverse_updated_time(site: str, expected: str) -> None:
    assert apply(1700000000000, "keywordReverseUpdatedTime", site=site) == expected
    assert xlsx._keyword_reverse_updated_time(1700000000000, site=site) == expected
    assert xlsx._keyword_reverse_updated_time(1700000000000, site) == expected


def test_site_time_follows_daylight_saving_with_the_database() -> None:
    summer = int(datetime(2024, 7, 1, 12, 0, tzinfo=UTC).timestamp() * 1000)
    winter = int(datetime(2024, 1, 1, 12, 0, tzinfo=UTC).timestamp() * 1000)
    assert apply(summer, "keywordReverseUpdatedTime", site="us").endswith("美07.01 05:00")
    assert apply(winter, "keywordReverseUpdatedTime", site="us").endswith("美01.01 04:00")
    assert apply(summer, "keywordReverseUpdatedTime", site="de").endswith("德07.01 14:00")


def test_timezone_for_site() -> None:
    assert xlsx._timezone_for_site("us") == ZoneInfo("America/Los_Angeles")
    assert xlsx._timezone_for_site("zz") == ZoneInfo("Asia/Shanghai")
    with pytest.raises(TypeError, match=r"^Argument 'site' has incorrect type \(expected str, got bytes\)$"):
        xlsx._timezone_for_site(b"US")


def test_rebound_tables_are_obeyed(monkeypatch: pytest.MonkeyPatch) -> None:
    fallback = timezone(timedelta(hours=3))
    monkeypatch.setattr(xlsx, "SITE_TIMEZONES", {"CN": ("No/Such_Zone", fallback)})
    monkeypatch.setattr(xlsx, "SITE_TIME_LABELS", {"US": "U"})
    assert xlsx._timezone_for_site("US") is fallback
    assert apply(1700000000000, "keywordReverseUpdatedTime", site="us") == "中11.15 01:13\nU11.15 01:13"


def test_site_argument() -> None:
    with pytest.raises(TypeError, match=r"expected str, got NoneType"):
        xlsx._keyword_reverse_updated_time(1, site=None)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'site'"):
        xlsx._keyword_reverse_updated_time(1)
    with pytest.raises(TypeError, match=r"^_keyword_reverse_updated_time\(\) got multiple values for argument 'site'$"):
        xlsx._keyword_reverse_updated_time(1, "US", site="US")


MAX_MILLIS = 253402300799999
SITES = [*xlsx.SITE_TIMEZONES, "us", "jp", "Uk", "zz", "gb", "ß", ""]

timestamps = st.one_of(
    st.integers(0, MAX_MILLIS),
    st.floats(0, MAX_MILLIS),
    st.integers(0, MAX_MILLIS // 86400000).map(lambda day: day * 86400000 + st_offset_ms(day)),
    st.integers(0, MAX_MILLIS).map(str),
    st.floats(0, MAX_MILLIS).map(repr),
    st.floats(0, MAX_MILLIS).map(lambda x: f" {x:e} "),
)


def st_offset_ms(day: int) -> float:
    """Instants just around midnight UTC, a fraction of a microsecond apart."""
    return [-0.0004, -0.0005, -0.0006, 0.0, 0.0004, -1.0, -60000.0][day % 7]


@given(value=timestamps, site=st.sampled_from(SITES))
@example(value=1700006399999.9995, site="US")
@example(value=1700006399999.9996, site="JP")
@example(value=253402300799999.9, site="CN")
@example(value="1e15", site="US")
def test_times_match_datetime(value: Any, site: str) -> None:
    assert same(outcome(apply, value, "dateMillis"), outcome(ref_date_millis, value))
    assert same(outcome(apply, value, "keywordReverseUpdatedTime", site=site), outcome(ref_keyword_time, value, site))


@given(value=st.one_of(st.integers(-(2**62), 2**62), st.floats(allow_nan=True, allow_infinity=True)))
def test_instants_outside_the_usual_years_behave_as_datetime(value: Any) -> None:
    assert same(outcome(apply, value, "dateMillis"), outcome(ref_date_millis, value))
    assert same(outcome(apply, value, "keywordReverseUpdatedTime", site="US"), outcome(ref_keyword_time, value, "US"))


EDGE_MILLIS = [
    253402300799999,  # the last millisecond of year 9999 in UTC: east of UTC it is year 10000
    253402214400000,
    253402214399999.5,
    253402128000000,
    -30610137600000,  # 1000-01-02 in UTC
    -30610137600001,
    -30610224000000,
    -62135596800000,  # 0001-01-01 in UTC: west of UTC it is year 0
    -62135596800001,
    -1,
    -0.0001,
]


@pytest.mark.parametrize("site", ["US", "JP", "IN", "UK", "MX"])
@pytest.mark.parametrize("millis", EDGE_MILLIS)
def test_instants_at_the_ends_of_the_calendar(millis: float, site: str) -> None:
    assert same(outcome(apply, millis, "keywordReverseUpdatedTime", site=site), outcome(ref_keyword_time, millis, site))
    assert same(outcome(apply, millis, "dateMillis"), outcome(ref_date_millis, millis))


HIDDEN_DATABASE = """
import json, sys
sys.modules["tzdata"] = None  # no package database either
from datetime import datetime, timezone
from tarvik.seller_sprite.export import xlsx

summer = int(datetime(2024, 7, 1, 12, 0, tzinfo=timezone.utc).timestamp() * 1000)
winter = int(datetime(2024, 1, 1, 12, 0, tzinfo=timezone.utc).timestamp() * 1000)
print(json.dumps({
    "zone_is_fallback": xlsx._timezone_for_site("us") is xlsx.SITE_TIMEZONES["US"][1],
    "uk_is_utc": xlsx._timezone_for_site("UK") is timezone.utc,
    "summer": xlsx._keyword_reverse_updated_time(summer, site="us"),
    "winter": xlsx._keyword_reverse_updated_time(winter, site="us"),
    "berlin_summer": xlsx._keyword_reverse_updated_time(summer, site="de"),
    "india": xlsx._keyword_reverse_updated_time(summer, site="in"),
}))
"""


def test_without_a_time_zone_database_the_fixed_offsets_are_used() -> None:
    env = {**os.environ, "PYTHONTZPATH": "", "PYTHONPATH": str(SRC)}
    result = subprocess.run(
        [sys.executable, "-c", HIDDEN_DATABASE], env=env, capture_output=True, text=True, check=True, timeout=60
    )
    seen = json.loads(result.stdout)
    assert seen == {
        "zone_is_fallback": True,
        "uk_is_utc": True,
        # Seven hours behind UTC all year; Berlin at standard time in summer too.
        "summer": "中07.01 20:00\n美07.01 05:00",
        "winter": "中01.01 20:00\n美01.01 05:00",
        "berlin_summer": "中07.01 20:00\n德07.01 13:00",
        "india": "中07.01 20:00\n印07.01 17:30",
    }
