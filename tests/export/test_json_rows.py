"""Rows read straight from a JSON file: the same values, and the same faults at the same
positions, as the host's json.loads."""

from __future__ import annotations

import json
import math
import os
import re
import sys
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarvik.seller_sprite.export import xlsx
from tarvik.seller_sprite.export.row_stream import RowsShapeError

CHUNK = 1 << 20  # the reader's buffer: tokens that straddle it are read in two parts


def write(path: Path, text: str | bytes) -> Path:
    path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8", "surrogatepass"))
    return path


def same(a: Any, b: Any) -> bool:
    """Equal values of the same kinds, NaN equal to NaN, -0.0 told from 0.0, key order kept."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[key], b[key]) for key in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b, strict=True))
    return bool(a == b)


def rows_of(document: Any) -> Any:
    if isinstance(document, dict):
        data = document.get("data")
        return data.get("items") if isinstance(data, dict) else data
    return document


scalars = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.integers(min_value=-(10**60), max_value=10**60)
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.text()
    | st.text(alphabet=st.characters(codec="utf-16", exclude_categories=()))  # lone surrogates included
)
values = st.recursive(
    scalars, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4)
)
documents = st.lists(st.dictionaries(st.text(max_size=8), values, max_size=6), max_size=5)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(rows=documents, ascii_only=st.booleans(), indent=st.sampled_from([None, 0, 2]), wrap=st.integers(0, 2))
def test_rows_are_the_values_json_loads_gives(tmp_path, rows, ascii_only, indent, wrap):
    document: Any = rows if wrap == 0 else {"data": rows} if wrap == 1 else {"code": "OK", "data": {"items": rows}}
    try:
        text = json.dumps(document, ensure_ascii=ascii_only, indent=indent)
        text.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate written as itself is no UTF-8 file
        text = json.dumps(document, ensure_ascii=True, indent=indent)
    path = write(tmp_path / "rows.json", text)
    assert same(xlsx._read_json_rows(str(path)), rows_of(json.loads(text)))


@pytest.mark.parametrize(
    "text",
    [
        '[{"a": 1, "b": 2, "a": 3}]',  # a repeated key keeps its first place and its last value
        '[{"s": "\\ud800", "t": "\\udc00\\ud800", "u": "\\ud83d\\ude00", "v": "\\ud83d\\u0041"}]',
        '[{"w": "\\uD83D\\uDE00", "x": "\\ud800\\ud800\\udc00", "y": "\\ud800\\n"}]',
        '[{"e": "\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u00e9", "k\\u00e9y": 1, "": null}]',
        '[{"n": [NaN, Infinity, -Infinity, -0, -0.0, 0e0, 1E+2, 1e-2, 1.5e400, -1e400, 1e-400, 2.5e-324]}]',
        '[{"big": 123456789012345678901234567890, "neg": -99999999999999999999, "edge": 9223372036854775808}]',
        ' \n\t\r[ \n{ "a" :\t1 } ,{}\r\n] \n',
        '{"data": [{"x": 1}], "data": {"items": [{"y": 2}], "items": [{"z": 3}]}}',
        '{"data": {"items": [{"x": 1}]}, "data": [{"y": 2}]}',
        '{"d\\u0061ta": {"it\\u0065ms": [{"a": "蓝牙耳机 😀"}]}}',
    ],
)
def test_cases_the_reader_must_agree_on(tmp_path, text):
    path = write(tmp_path / "rows.json", text)
    assert same(xlsx._read_json_rows(str(path)), rows_of(json.loads(text)))


BAD_DOCUMENTS = [
    "",
    "   ",
    "[",
    '{"a" 1}',
    "{1:2}",
    "[1 2]",
    '"abc',
    '["a\\x"]',
    '["a\\u12"]',
    '["a\\u12G4"]',
    '["\\ud800\\u12"]',
    '["\\ud800\\u12x"]',
    '["\x01"]',
    '["\\',
    '["\\u',
    "[01]",
    "[1.]",
    "[1.e5]",
    "[-]",
    "[-Inf]",
    "[nul]",
    "[tru]",
    '[{"a":}]',
    "[1]x",
    "[] []",
    "\ufeff[]",
    '[{"a":1 "b":2}]',
    "{",
    '{"',
    '{"a"',
    '{"a":',
    "[1,",
    '[{"a": 1},\n {"b": "é\\q"}]',
    '[{"ключ": "значение"}, {"x": [1, 2,, 3]}]',
    # a comma before a closing bracket: worded by the running host (named from 3.13 on)
    "[1,]",
    "[{},\n ]",
    '[{"a": 1,}]',
    '{"data": {"items": [], }}',
    '{"data": [{"a": [1, ]}]}',
]


@pytest.mark.parametrize("text", BAD_DOCUMENTS)
def test_faults_have_the_message_and_position_of_json_loads(tmp_path, text):
    path = write(tmp_path / "bad.json", text)
    with pytest.raises(json.JSONDecodeError) as expected:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as got:
        xlsx._read_json_rows(str(path))
    want = expected.value
    assert (got.value.msg, got.value.pos, got.value.lineno, got.value.colno) == (
        want.msg,
        want.pos,
        want.lineno,
        want.colno,
    )
    assert str(got.value) == str(want)


def test_every_truncation_fails_where_json_loads_fails(tmp_path):
    text = json.dumps(
        {"data": {"items": [{"k": 'é\\"\n', "n": [-1.5e-3, 0, True, None, False], "u": "\U0001f600"}, {"m": {}}]}},
        ensure_ascii=False,
    )
    variants = [text, json.dumps(json.loads(text)), text.replace("é", "\\u00e9")]
    for whole in variants:
        for end in range(len(whole)):
            prefix = whole[:end]
            with pytest.raises(json.JSONDecodeError) as expected:
                json.loads(prefix)
            with pytest.raises(json.JSONDecodeError) as got:
                xlsx._read_json_rows(str(write(tmp_path / "cut.json", prefix)))
            assert (got.value.msg, got.value.pos) == (expected.value.msg, expected.value.pos), repr(prefix)


@pytest.mark.parametrize(
    "text, message",
    [
        ("[1, 2]", "item 0 is a int, not an object (line 1 column 2)"),
        ('[{}, \n  "x"]', "item 1 is a str, not an object (line 2 column 3)"),
        ("[{}, {}, 2.5]", "item 2 is a float, not an object"),
        ("[NaN]", "item 0 is a float, not an object"),
        ("[-Infinity]", "item 0 is a float, not an object"),
        ("[[], {}]", "item 0 is a list, not an object"),
        ("[true]", "item 0 is a bool, not an object"),
        ("[null]", "item 0 is a NoneType, not an object"),
        ('{"data": 3}', "holds no list of rows"),
        ('{"data": {"rows": []}}', "holds no list of rows"),
        ('{"data": {"items": [{}]}, "data": {}}', "holds no list of rows"),
        ('{"items": []}', "holds no list of rows"),
        ('"rows"', "holds no list of rows"),
        ("{}", "holds no list of rows"),
    ],
)
def test_documents_without_row_objects(tmp_path, text, message):
    with pytest.raises(RowsShapeError) as raised:
        xlsx._read_json_rows(str(write(tmp_path / "rows.json", text)))
    assert message in str(raised.value)


def test_a_later_list_of_rows_replaces_a_bad_one(tmp_path):
    text = '{"data": [1, 2], "data": [{"a": 1}]}'
    assert xlsx._read_json_rows(str(write(tmp_path / "rows.json", text))) == [{"a": 1}]


def test_nesting_past_the_limit_is_a_recursion_error_with_its_position(tmp_path):
    deep = '[{"a": ' + "[" * 1200 + "]" * 1200 + "}]"
    with pytest.raises(RecursionError, match=r"line 1 column \d+ \(char \d+\)"):
        xlsx._read_json_rows(str(write(tmp_path / "deep.json", deep)))
    nested = '[{"a": ' + '{"b": [' * 150 + "]}" * 150 + "}]"
    assert xlsx._read_json_rows(str(write(tmp_path / "nested.json", nested))) == json.loads(nested)


def test_an_integer_past_the_hosts_digit_limit_fails_as_in_json_loads(tmp_path):
    text = '[{"n": ' + "7" * (sys.get_int_max_str_digits() + 1) + "}]"
    with pytest.raises(ValueError) as expected:
        json.loads(text)
    with pytest.raises(ValueError) as got:
        xlsx._read_json_rows(str(write(tmp_path / "long.json", text)))
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("raw", [b"\xff", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe4\xb8"])
def test_malformed_utf8_is_a_fault_at_its_place(tmp_path, raw):
    path = write(tmp_path / "bad.json", b'[{"k": "\xe8\x93\x9d' + raw + b'"}]')
    with pytest.raises(json.JSONDecodeError, match=r"Invalid UTF-8 byte .*\(char 9\)"):
        xlsx._read_json_rows(str(path))


def test_tokens_across_the_reads_of_a_large_file(tmp_path):
    row = {"k\u00e9": 'a\\"\u00e9\U0001f600\ud83d', "n": -12345.678e-3, "i": 10**25, "t": True, "z": None}
    item = json.dumps(row)  # the surrogate as an escape, the rest as escapes too
    item_raw = json.dumps(row, ensure_ascii=False).replace("\ud83d", "\\ud83d")
    for padding in range(CHUNK - 160, CHUNK - 60, 3):
        for body in (item, item_raw):
            text = "[" + " " * padding + body + "," + body + "]"
            path = write(tmp_path / "big.json", text)
            assert same(xlsx._read_json_rows(str(path)), json.loads(text)), padding


def test_source_is_a_path_or_a_descriptor(tmp_path):
    path = write(tmp_path / "rows.json", '[{"a": 1}]')
    assert xlsx._read_json_rows(path) == [{"a": 1}]
    with path.open("rb") as file:
        file.read(3)  # the descriptor's own offset does not matter: it is read from its start
        assert xlsx._read_json_rows(file.fileno()) == [{"a": 1}]
    read_end, write_end = os.pipe()
    try:
        with pytest.raises(OSError):
            xlsx._read_json_rows(read_end)
    finally:
        os.close(read_end)
        os.close(write_end)
    with pytest.raises(FileNotFoundError):
        xlsx._read_json_rows(tmp_path / "missing.json")
    with pytest.raises(IsADirectoryError):
        xlsx._read_json_rows(tmp_path)


# Rows found by a dotted path, and the scan of a file without building every row.


def ref_rows_at(document: Any, rows_path: str) -> Any:
    """The list at `rows_path` in what json.loads gives: a segment names a key of an object, or
    (all digits) an item of a list; None when no list stands there."""
    value = document
    for segment in rows_path.split(".") if rows_path else []:
        if isinstance(value, dict) and segment in value:
            value = value[segment]
        elif isinstance(value, list) and re.fullmatch("[0-9]+", segment) and int(segment) < len(value):
            value = value[int(segment)]
        else:
            return None
    return value if isinstance(value, list) else None


def ref_fields(rows: list[dict[str, Any]]) -> list[str]:
    return list(dict.fromkeys(key for row in rows for key in row))


path_keys = st.sampled_from(["data", "items", "0", "1", "result", "list", "é"])
nested_documents = st.recursive(
    documents | st.integers() | st.text(max_size=3),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(path_keys, inner, max_size=3),
    max_leaves=12,
)


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    document=nested_documents,
    segments=st.lists(path_keys, max_size=4),
    sample=st.integers(0, 6),
    repeat=st.booleans(),
)
def test_rows_at_a_path_and_their_scan_are_what_json_loads_gives(tmp_path, document, segments, sample, repeat):
    rows_path = ".".join(segments)
    text = json.dumps(document)
    if repeat and isinstance(document, dict) and document:  # a repeated key: the last one counts
        first = next(iter(document))
        text = text[:1] + json.dumps(first) + ": [{}], " + text[1:]
    path = write(tmp_path / "rows.json", text)
    expected = ref_rows_at(json.loads(text), rows_path)
    if expected is None or not all(isinstance(row, dict) for row in expected):
        for read in (xlsx._read_json_rows, xlsx._scan_json_rows):
            with pytest.raises(RowsShapeError):
                read(str(path), rows_path=rows_path)
        return
    assert same(xlsx._read_json_rows(str(path), rows_path=rows_path), expected)
    scanned = xlsx._scan_json_rows(str(path), rows_path=rows_path, sample=sample)
    assert scanned["count"] == len(expected)
    assert scanned["fields"] == ref_fields(expected)
    assert same(scanned["rows"], expected[:sample])
    assert scanned["rows_path"] == rows_path


@pytest.mark.parametrize(
    "text, rows_path",
    [
        ('[{"a": 1}]', ""),
        ('{"data": [{"a": 1}]}', "data"),
        ('{"data": {"items": [{"a": 1}]}}', "data.items"),
        ('{"data": [{"a": 1}], "data": {"items": [{"a": 1}]}}', "data.items"),
    ],
)
def test_the_scan_names_where_the_usual_lookup_found_the_rows(tmp_path, text, rows_path):
    path = write(tmp_path / "rows.json", text)
    scanned = xlsx._scan_json_rows(path)
    assert scanned == {"count": 1, "fields": ["a"], "rows": [{"a": 1}], "rows_path": rows_path}
    assert xlsx._read_json_rows(path, rows_path=rows_path) == [{"a": 1}]


def test_a_path_to_no_list_names_the_path_on_one_line(tmp_path):
    path = write(tmp_path / "rows.json", '{"data": {"total": 2, "items": [{"a": 1}]}}')
    with pytest.raises(RowsShapeError, match=r"^holds no list of rows at rows_path 'data\.total'$"):
        xlsx._read_json_rows(path, rows_path="data.total")
    with pytest.raises(RowsShapeError):
        xlsx._scan_json_rows(path, rows_path="data.items.0")


def test_the_scan_reports_the_same_faults_as_the_reader(tmp_path):
    for text in BAD_DOCUMENTS[:8]:
        path = write(tmp_path / "bad.json", text)
        with pytest.raises(json.JSONDecodeError) as read:
            xlsx._read_json_rows(path)
        with pytest.raises(json.JSONDecodeError) as scanned:
            xlsx._scan_json_rows(path)
        assert str(scanned.value) == str(read.value)
    path = write(tmp_path / "rows.json", "[{}]")
    with pytest.raises(TypeError):
        xlsx._scan_json_rows(path, sample="2")
    with pytest.raises(ValueError):
        xlsx._scan_json_rows(path, sample=-1)
