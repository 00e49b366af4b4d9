"""Token states: valid / needs_refresh / expired, offsets, thresholds from the environment."""

from __future__ import annotations

import os
import subprocess
import sys
from datetime import UTC, datetime, timedelta, timezone
from typing import Any

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from tarvik.auth.core import jwtkeeper

from .conftest import FixedRegistry, iso_in, reference_state


@pytest.fixture
def bare() -> jwtkeeper.TokenManager:
    return jwtkeeper.TokenManager(None, None)


@pytest.mark.parametrize(
    "seconds, state",
    [(301, "valid"), (300, "needs_refresh"), (1, "needs_refresh"), (0, "expired"), (-3600, "expired")],
)
def test_state_by_remaining_lifetime(bare: jwtkeeper.TokenManager, seconds: int, state: str) -> None:
    # The expiry is computed just before the call, so the remaining lifetime is a hair below it.
    assert bare.token_status({"expires_at": iso_in(seconds)}) == state
    assert bare._is_valid({"expires_at": iso_in(seconds)}) is (state == "valid")


@pytest.mark.parametrize("record", [{}, {"expires_at": "no date"}, {"expires_at": ""}, {"jwt": "x"}])
def test_missing_or_unreadable_expiry_is_expired(bare: jwtkeeper.TokenManager, record: dict[str, Any]) -> None:
    assert bare.token_status(record) == "expired"


@pytest.mark.parametrize("value, error", [(None, TypeError), (12345, TypeError), (b"2030-01-01", TypeError)])
def test_non_string_expiry_is_the_host_error(bare: jwtkeeper.TokenManager, value: Any, error: type) -> None:
    with pytest.raises(error):
        bare.token_status({"expires_at": value})


def test_naive_expiry_is_utc_and_offsets_denote_instants(
    bare: jwtkeeper.TokenManager, monkeypatch: pytest.MonkeyPatch
) -> None:
    # A threshold that puts 2030-01-01T00:00Z right at the boundary between the two states shows
    # that all three spellings denote the same instant (local time would move them by hours).
    boundary = (datetime(2030, 1, 1, tzinfo=UTC) - datetime.now(UTC)).total_seconds()
    for threshold, state in ((int(boundary) - 60, "valid"), (int(boundary) + 60, "needs_refresh")):
        monkeypatch.setattr(jwtkeeper, "REFRESH_THRESHOLD", threshold)
        for text in (
            "2030-01-01T00:00:00",
            "2030-01-01T08:00:00+08:00",
            "2029-12-31T19:00:00-05:00",
            "2030-01-01T00:00:00Z",
            "2030-01-01T00:00:00.000+00:00",
        ):
            assert bare.token_status({"expires_at": text}) == state, text


@pytest.mark.parametrize(
    "threshold, seconds, state",
    [
        (0, 1, "valid"),
        (0, 0.5, "valid"),
        (0, -1, "expired"),
        (-60, -30, "valid"),  # a negative threshold accepts tokens past their expiry
        (-60, -90, "expired"),
        (600, 599, "needs_refresh"),
        (600, 601, "valid"),
    ],
)
def test_rebound_threshold_is_read_at_every_call(
    bare: jwtkeeper.TokenManager, monkeypatch: pytest.MonkeyPatch, threshold: int, seconds: float, state: str
) -> None:
    monkeypatch.setattr(jwtkeeper, "REFRESH_THRESHOLD", threshold)
    assert bare.token_status({"expires_at": iso_in(seconds)}) == state


def test_non_integer_threshold_compares_like_the_host(
    bare: jwtkeeper.TokenManager, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(jwtkeeper, "REFRESH_THRESHOLD", 10.5)
    assert bare.token_status({"expires_at": iso_in(11)}) == "valid"
    assert bare.token_status({"expires_at": iso_in(10)}) == "needs_refresh"
    monkeypatch.setattr(jwtkeeper, "REFRESH_THRESHOLD", 10**30)
    assert bare.token_status({"expires_at": "9999-12-31T23:59:59"}) == "needs_refresh"


offsets = st.integers(min_value=-23 * 60 - 59, max_value=23 * 60 + 59).map(lambda m: timedelta(minutes=m))
zones = st.one_of(st.none(), st.just(UTC), offsets.map(timezone))
moments = st.datetimes(min_value=datetime(1, 1, 2), max_value=datetime(9999, 12, 30), timezones=zones)


def _spellings(moment: datetime) -> st.SearchStrategy[str]:
    base = moment.isoformat()
    return st.sampled_from(
        [
            base,
            moment.isoformat(timespec="milliseconds"),
            moment.isoformat(timespec="seconds"),
            moment.isoformat(sep=" "),
            base.replace("+00:00", "Z"),
            moment.strftime("%Y%m%dT%H%M%S"),
            base[:-3] + base[-2:] if moment.tzinfo else base,  # +HHMM
        ]
    )


@settings(max_examples=300, deadline=None)
@given(
    st.one_of(
        moments.flatmap(_spellings),
        st.text(max_size=40),
        st.from_regex(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,7})?([+-]\d\d:\d\d|Z)?", fullmatch=True),
    )
)
def test_state_matches_the_host_datetime_reading(text: str) -> None:
    bare = jwtkeeper.TokenManager(None, None)
    try:
        expires = datetime.fromisoformat(text)
    except ValueError:
        pass
    else:
        if expires.tzinfo is None:
            expires = expires.replace(tzinfo=UTC)
        remaining = (expires - datetime.now(UTC)).total_seconds()
        assume(abs(remaining) > 5 and abs(remaining - 300) > 5)  # away from the clock's edges
    assert bare.token_status({"expires_at": text}) == reference_state(text, 300)


@settings(max_examples=200, deadline=None)
@given(
    st.integers(min_value=-(10**7), max_value=10**7),
    st.sampled_from([None, UTC, timezone(timedelta(hours=-7, minutes=-30))]),
)
def test_check_token_lifetime_matches_the_host(seconds: int, zone: timezone | None) -> None:
    from .conftest import MemoryStore

    now = datetime.now(UTC)
    expires = now + timedelta(seconds=seconds, microseconds=500_000)
    local = expires.replace(tzinfo=None) if zone is None else expires.astimezone(zone)
    store = MemoryStore(base_dir=None, record={"tokens": {"k": {"jwt": "j", "expires_at": local.isoformat()}}})  # type: ignore[arg-type]
    answer = jwtkeeper.TokenManager(store, FixedRegistry({"system_key": "k"})).check_token("a")
    expected = int((expires - datetime.now(UTC)).total_seconds())
    assert list(answer) == ["valid", "expires_in"]
    assert answer["valid"] is (answer["expires_in"] > 0)
    assert answer["expires_in"] in {max(expected, 0), max(expected + 1, 0)}  # the clock moved on


def _load(env_value: str | None, variable: str = "TARVIK_REFRESH_THRESHOLD") -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env.pop("TARVIK_REFRESH_THRESHOLD", None)
    env.pop("TARVIK_MAX_JWT_TTL", None)
    if env_value is not None:
        env[variable] = env_value
    code = "from tarvik.auth.core import jwtkeeper as j; print(j.REFRESH_THRESHOLD, j.MAX_JWT_TTL)"
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "variable, value, printed",
    [
        ("TARVIK_REFRESH_THRESHOLD", None, "300 86400"),
        ("TARVIK_REFRESH_THRESHOLD", " 600 ", "600 86400"),
        ("TARVIK_REFRESH_THRESHOLD", "-5", "-5 86400"),
        ("TARVIK_REFRESH_THRESHOLD", "+1_000", "1000 86400"),
        ("TARVIK_MAX_JWT_TTL", "\t120\n", "300 120"),
        ("TARVIK_MAX_JWT_TTL", "0", "300 0"),
    ],
)
def test_thresholds_are_read_from_the_environment_at_load(variable: str, value: str | None, printed: str) -> None:
    result = _load(value, variable)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == printed.split()


@pytest.mark.parametrize("variable", ["TARVIK_REFRESH_THRESHOLD", "TARVIK_MAX_JWT_TTL"])
@pytest.mark.parametrize("value", ["", "5m", "3.5", " "])
def test_non_integer_threshold_fails_the_load(variable: str, value: str) -> None:
    result = _load(value, variable)
    assert result.returncode != 0
    assert "ValueError: invalid literal for int() with base 10" in result.stderr


@settings(max_examples=300, deadline=None)
@given(
    st.one_of(
        st.integers(min_value=-(10**11), max_value=10**11),
        st.integers(min_value=2**31 - 3, max_value=2**31 + 3),
        st.floats(min_value=-1e10, max_value=1e10),
        st.booleans(),
    ),
    st.integers(min_value=2, max_value=10**6).flatmap(lambda n: st.sampled_from([n, -n])),
)
def test_any_threshold_decides_like_the_host(threshold: Any, margin: int) -> None:
    # Expiry `margin` seconds beyond (or short of) the threshold, so the clock's progress during the
    # call cannot move it across.
    base = datetime.now(UTC)
    try:
        expires = base + timedelta(seconds=float(threshold) + margin)
    except OverflowError:
        assume(False)
    assume(datetime(2, 1, 1, tzinfo=UTC) < expires < datetime(9998, 1, 1, tzinfo=UTC))
    text = expires.isoformat()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(jwtkeeper, "REFRESH_THRESHOLD", threshold)
        assert jwtkeeper.TokenManager(None, None).token_status({"expires_at": text}) == reference_state(text, threshold)
