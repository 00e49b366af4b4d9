"""Which backend paths and export names the tools accept, as a table against the base URL's origin."""

from __future__ import annotations

from urllib.parse import urlsplit

import pytest

from tarvik.mcp.tools import ToolFailure, check_output_name, resolve_path

BASE = "https://erp.example.com:8443/api"


@pytest.mark.parametrize(
    ("path", "url"),
    [
        ("orders", "https://erp.example.com:8443/api/orders"),
        ("/orders?page=2", "https://erp.example.com:8443/api/orders?page=2"),
        ("orders/7/lines?x=../..", "https://erp.example.com:8443/api/orders/7/lines?x=../.."),
        ("", "https://erp.example.com:8443/api/"),
        ("@evil.example/x", "https://erp.example.com:8443/api/@evil.example/x"),
        ("a..b/c.json", "https://erp.example.com:8443/api/a..b/c.json"),
    ],
)
def test_accepted_paths_stay_below_the_base(path: str, url: str) -> None:
    resolved = resolve_path(BASE, path)
    assert resolved == url
    assert urlsplit(resolved).netloc == "erp.example.com:8443"


@pytest.mark.parametrize(
    "path",
    [
        "https://evil.example/",
        "http://erp.example.com:8443/api/x",  # same host, other scheme
        "//evil.example/x",
        "///evil.example/x",
        "../admin",
        "./x",
        "x/../../admin",
        "%2e%2E/admin",
        "x/%2e%2e/%2e%2e/admin",
        "x%2f..%2f..%2fadmin",
        "..\\admin",
        "x y",
        "x\ty",
        "javascript:alert(1)",
        "erp.example.com:8443/api",
    ],
)
def test_refused_paths(path: str) -> None:
    with pytest.raises(ToolFailure):
        resolve_path(BASE, path)


@pytest.mark.parametrize("name", ["a.xlsx", "Report 2024.XLSX", "关键词.xlsx", ".a.xlsx"])
def test_plain_workbook_names(name: str) -> None:
    assert check_output_name(name) == name


@pytest.mark.parametrize("name", ["a/b.xlsx", "/a.xlsx", "..", "../a.xlsx", "a.xlsx\0", "a\nb.xlsx", ".xlsx", "a.csv"])
def test_refused_names(name: str) -> None:
    with pytest.raises(ToolFailure):
        check_output_name(name)
