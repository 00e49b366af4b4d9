"""Storefronts, product and seller links and seller country codes, through the dispatcher."""

from __future__ import annotations

from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tarvik.seller_sprite.export import xlsx
from tests.support.references import (
    STOREFRONTS,
    Marked,
    Shown,
    ref_domain,
    ref_product_url,
    ref_seller_nation,
    ref_seller_url,
)

from .conftest import apply, outcome, plain_scalars, same


@pytest.mark.parametrize(
    ("row", "host"),
    [
        ({"station": "japan"}, "www.amazon.co.jp"),
        ({"marketId": 4}, "www.amazon.de"),
        ({"marketId": 4.0}, "www.amazon.de"),
        ({"marketId": "4"}, "www.amazon.com"),
        ({"station": "MEXICO"}, "www.amazon.com"),
        ({"station": "GERMANY", "marketId": 6}, "www.amazon.co.jp"),  # an earlier id wins
        ({"station": "JAPAN", "marketId": 4}, "www.amazon.co.jp"),
        ({"station": "United_Kingdom"}, "www.amazon.co.uk"),
        ({"station": "", "marketId": 10}, "www.amazon.in"),
        ({"station": 0, "marketId": True}, "www.amazon.com"),
        ({}, "www.amazon.com"),
    ],
)
def test_storefront_of_a_row(row: dict[str, Any], host: str) -> None:
    assert xlsx._amazon_domain(row) == host
    assert apply("B0TEST", "amazonProductUrl", row) == f"https://{host}/dp/B0TEST"


@pytest.mark.parametrize(
    ("value", "row", "expected"),
    [
        ("http://x/y", {"asin": "B0ROW"}, "http://x/y"),
        ("HTTP://x", {}, "https://www.amazon.com/dp/HTTP://x"),
        (None, {"asin": "B0ROW"}, "https://www.amazon.com/dp/B0ROW"),
        ("", {"asin": "B0ROW", "marketId": 5}, "https://www.amazon.fr/dp/B0ROW"),
        (0, {"asin": "B0ROW"}, "https://www.amazon.com/dp/B0ROW"),
        (None, {}, ""),
        (None, {"asin": 0}, ""),
        (12345, {}, "https://www.amazon.com/dp/12345"),
        (" B0 X ", {}, "https://www.amazon.com/dp/ B0 X "),
    ],
)
def test_product_url(value: Any, row: dict[str, Any], expected: str) -> None:
    assert apply(value, "amazonProductUrl", row) == expected


@pytest.mark.parametrize(
    ("value", "row", "expected"),
    [
        (0, {}, ""),
        ("", {}, ""),
        (None, {}, ""),
        ("A1B2&x=1", {"marketId": 6}, "https://www.amazon.co.jp/gp/help/seller/at-a-glance.html?seller=A1B2&x=1"),
        (1.5, {}, "https://www.amazon.com/gp/help/seller/at-a-glance.html?seller=1.5"),
    ],
)
def test_seller_url(value: Any, row: dict[str, Any], expected: str) -> None:
    assert apply(value, "amazonSellerUrl", row) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [("HK", "CN(HK)"), ("hk", "hk"), ("CN", "CN"), (None, ""), ("", ""), (0, "0"), (False, "False")],
)
def test_seller_nation(value: Any, expected: str) -> None:
    assert apply(value, "sellerNation") == expected


def test_row_must_be_a_dict() -> None:
    with pytest.raises(TypeError, match=r"^Argument 'row' has incorrect type \(expected dict, got list\)$"):
        xlsx._amazon_product_url("B0", [])
    with pytest.raises(TypeError, match=r"expected dict, got NoneType"):
        xlsx._amazon_domain(None)
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(3 given\)"):
        xlsx._amazon_seller_url("S", {}, {})


plain_values = st.one_of(
    plain_scalars("http", "https://a/b", "Http://x", "HK", "hk", "B0ABCDEF", "0", text_size=8),
    st.lists(st.integers(), max_size=2),
)
rows = st.fixed_dictionaries(
    {},
    optional={
        "station": st.one_of(
            st.sampled_from([w for w, _, _ in STOREFRONTS] + ["japan", "Spain", "MEXICO", "", "ß"]), plain_values
        ),
        "marketId": st.one_of(st.integers(0, 12), st.floats(0, 12), st.sampled_from(["6", None, True])),
        "asin": plain_values,
    },
)


@given(value=plain_values, row=rows)
def test_links_and_nation_match_reference(value: Any, row: dict[str, Any]) -> None:
    assert same(outcome(apply, value, "amazonProductUrl", row), outcome(ref_product_url, value, row))
    assert same(outcome(apply, value, "amazonSellerUrl", row), outcome(ref_seller_url, value, row))
    assert same(outcome(apply, value, "sellerNation", row), outcome(ref_seller_nation, value))
    assert xlsx._amazon_domain(row) == ref_domain(row)


class Loose(str):
    """A text that equals "HK" whatever it holds, and starts with anything."""

    def __eq__(self, other: object) -> bool:
        return other == "HK"

    __hash__ = str.__hash__

    def startswith(self, *args: object) -> bool:
        return True


class ShownLoose:
    def __str__(self) -> str:
        return Loose("B0")


def test_a_str_subclass_text_form_is_used_as_the_host_would() -> None:
    link = xlsx._amazon_product_url(Shown("http://x"), {})
    assert link == "http://x" and type(link) is Marked
    assert xlsx._amazon_product_url(Shown("B0"), {}) == "https://www.amazon.com/dp/B0"
    assert (
        xlsx._amazon_seller_url(Shown("S1"), {}) == "https://www.amazon.com/gp/help/seller/at-a-glance.html?seller=S1"
    )
    nation = xlsx._seller_nation(Shown("CN"))
    assert nation == "CN" and type(nation) is Marked
    assert xlsx._seller_nation(Shown("HK")) == "CN(HK)"
    # The subclass's own comparison and prefix test decide, as in `text == "HK"` and `text.startswith("http")`.
    assert xlsx._seller_nation(ShownLoose()) == "CN(HK)"
    assert type(xlsx._amazon_product_url(ShownLoose(), {})) is Loose
