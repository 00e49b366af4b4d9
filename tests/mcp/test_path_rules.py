"""Which backend paths and export names the tools accept, as a table against the base URL's origin."""

from __future__ import annotations

from urllib.parse import urlsplit

import pytest

from tarvik.mcp.tools import ToolFailure, resolve_path
from tarvik.mcp.workbooks import WorkbookError, check_output_name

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
        # A colon is an ordinary character of a segment unless it names a URL scheme.
        ("a:b", "https://erp.example.com:8443/api/a:b"),
        ("orders/a:b/c", "https://erp.example.com:8443/api/orders/a:b/c"),
        ("erp.example.com:8443/api", "https://erp.example.com:8443/api/erp.example.com:8443/api"),
        ("items?filter=a;b", "https://erp.example.com:8443/api/items?filter=a;b"),
        ("%E5%85%B3%E9%94%AE%E8%AF%8D", "https://erp.example.com:8443/api/%E5%85%B3%E9%94%AE%E8%AF%8D"),
        ("a%2Fb", "https://erp.example.com:8443/api/a%2Fb"),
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
        "HTTP:x",
        "ftp:evil",
        "javascript:alert(1)",
        "other+scheme://evil.example",
        "//evil.example/x",
        "///evil.example/x",
        "../admin",
        "./x",
        "x/../../admin",
        "%2e%2E/admin",
        "x/%2e%2e/%2e%2e/admin",
        "x%2f..%2f..%2fadmin",
        "..\\admin",
        "..%5cadmin",
        "..%5Cadmin",
        "..;/admin",
        "x/..;jsessionid=1/admin",
        "a;b/c",
        "%252e%252e/admin",
        "%25252e%25252e/admin",
        "%c0%ae%c0%ae/admin",  # overlong UTF-8 dots
        "%e0%80%ae%e0%80%ae/admin",
        "\uff0e\uff0e/admin",  # fullwidth dots
        "%ef%bc%8e%ef%bc%8e/admin",
        "x\uff0f..\uff0fadmin",  # fullwidth slashes
        "x\uff3cadmin",  # fullwidth backslash
        "...",
        "x%00y",
        "x%0ay",
        "x%c2%85y",
        "x y",
        "x\ty",
        "x\x7fy",
    ],
)
def test_refused_paths(path: str) -> None:
    with pytest.raises(ToolFailure):
        resolve_path(BASE, path)


@pytest.mark.parametrize(
    "name",
    ["a.xlsx", "Report 2024.XLSX", "关键词.xlsx", ".a.xlsx", "a:b.xlsx", "x" * 250 + ".xlsx", "é" * 125 + ".xlsx"],
)
def test_plain_workbook_names(name: str) -> None:
    assert check_output_name(name) == name


@pytest.mark.parametrize(
    "name",
    [
        "a/b.xlsx",
        "/a.xlsx",
        "..",
        "../a.xlsx",
        "a\\b.xlsx",
        "a.xlsx\0",
        "a\nb.xlsx",
        ".xlsx",
        "a.csv",
        "",
        "x" * 251 + ".xlsx",  # 256 bytes
        "é" * 126 + ".xlsx",  # 257 bytes in UTF-8
        " a.xlsx",
        "a\x7f.xlsx",  # DEL
        "a\u0085.xlsx",  # NEL
        "a\u2028.xlsx",  # line separator
        "a\u202eslx.xlsx",  # right-to-left override
        "a\u200f.xlsx",  # right-to-left mark
        "שלום.xlsx",  # a right-to-left script
        "a\u00a0.xlsx",  # no-break space
    ],
)
def test_refused_names(name: str) -> None:
    with pytest.raises(WorkbookError):
        check_output_name(name)
