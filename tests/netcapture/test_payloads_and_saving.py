"""get_payload hands back the stored payload; save_all writes one JSON file per section and an index."""

import json
import os
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvik.seller_sprite_legacy.scraping import netcapture

from .conftest import GOOD_PAYLOADS, SITE, FakeResponse, run_now


def record(recorder, section, payload, url=None, status=200):
    response = FakeResponse(url or f"{SITE}/v2/{section}", payload, status)
    run_now(recorder.capture_json_response(response, section=section, url_keyword=""))
    assert section in recorder.responses


def expected_bytes(value):
    return json.dumps(value, ensure_ascii=False, indent=2).replace("\n", os.linesep).encode("utf-8")


def test_get_payload_returns_the_stored_object_itself(recorder):
    record(recorder, "keyword_mining", GOOD_PAYLOADS["keyword_mining"])
    payload = recorder.get_payload("keyword_mining")
    assert payload is recorder.responses["keyword_mining"]["payload"]
    payload["data"]["items"].append("added")
    assert recorder.responses["keyword_mining"]["payload"]["data"]["items"][-1] == "added"
    assert recorder.get_payload(section="keyword_mining") is payload


@pytest.mark.parametrize(
    "stored",
    [None, {}, {"url": "u", "status": 200}, {"payload": None}, {"payload": [1]}, {"payload": "text"}],
    ids=["absent", "empty-record", "no-payload", "null", "list", "str"],
)
def test_get_payload_answers_none_without_a_dict_payload(recorder, stored):
    if stored is not None:
        recorder.responses["frequency"] = stored
    assert recorder.get_payload("frequency") is None


def test_get_payload_argument_errors(recorder):
    with pytest.raises(TypeError, match=r"Argument 'section' has incorrect type \(expected str, got int\)"):
        recorder.get_payload(1)
    with pytest.raises(TypeError):
        recorder.get_payload()
    with pytest.raises(TypeError):
        recorder.save_all()


def test_save_all_writes_each_section_and_returns_the_index(recorder, tmp_path):
    record(recorder, "reverse_stats", GOOD_PAYLOADS["reverse_stats"], status=500)
    record(recorder, "frequency", {"data": [{"keyword": "手机壳", "frequency": 1.5, "note": "tab\there"}]})
    target = tmp_path / "a" / "b"
    index = recorder.save_all(target)
    assert index == {
        "reverse_stats_response": str(target / "reverse_stats.json"),
        "frequency_response": str(target / "frequency.json"),
    }
    assert list(index) == ["reverse_stats_response", "frequency_response"]
    assert sorted(p.name for p in target.iterdir()) == ["frequency.json", "reverse_stats.json"]
    raw = (target / "frequency.json").read_bytes()
    assert raw == expected_bytes(recorder.responses["frequency"])
    assert "手机壳".encode() in raw and b"\\u" not in raw and not raw.endswith(b"\n")
    assert not raw.startswith(b"\xef\xbb\xbf")
    saved = json.loads(raw.decode("utf-8"))
    assert list(saved) == ["url", "status", "payload"]
    assert json.loads((target / "reverse_stats.json").read_text("utf-8"))["status"] == 500


def test_save_all_with_nothing_recorded_makes_the_directory(recorder, tmp_path):
    target = tmp_path / "x" / "y" / "z"
    assert recorder.save_all(target) == {}
    assert target.is_dir() and list(target.iterdir()) == []
    assert recorder.save_all(target) == {}  # an existing directory is accepted


def test_save_all_replaces_its_files_and_leaves_others(recorder, tmp_path):
    (tmp_path / "frequency.json").write_text("old and much longer content " * 100, encoding="utf-8")
    (tmp_path / "notes.txt").write_text("keep me", encoding="utf-8")
    record(recorder, "frequency", {"data": [{"keyword": "first", "frequency": 1}]}, url=f"{SITE}/1")
    record(recorder, "keyword_mining", GOOD_PAYLOADS["keyword_mining"])
    record(recorder, "frequency", {"data": [{"keyword": "second", "frequency": 2}]}, url=f"{SITE}/2")
    index = recorder.save_all(tmp_path)
    assert list(index) == ["frequency_response", "keyword_mining_response"]
    assert (tmp_path / "notes.txt").read_text("utf-8") == "keep me"
    saved = json.loads((tmp_path / "frequency.json").read_text("utf-8"))
    assert saved["url"] == f"{SITE}/2" and saved["payload"]["data"][0]["keyword"] == "second"


def test_relative_directories_give_relative_normalised_paths(recorder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    record(recorder, "frequency", GOOD_PAYLOADS["frequency"])
    index = recorder.save_all(Path("out//./run/../run"))
    assert index == {"frequency_response": os.path.join("out", "run", "..", "run", "frequency.json")}
    assert Path(index["frequency_response"]).is_file()


def test_save_all_does_not_change_the_records(recorder, tmp_path):
    record(recorder, "frequency", GOOD_PAYLOADS["frequency"])
    before = json.dumps(recorder.responses)
    recorder.save_all(tmp_path)
    assert json.dumps(recorder.responses) == before


def test_directory_that_cannot_be_made_propagates(recorder, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x", encoding="utf-8")
    record(recorder, "frequency", GOOD_PAYLOADS["frequency"])
    with pytest.raises(FileExistsError):
        recorder.save_all(blocker)
    with pytest.raises(OSError):
        recorder.save_all(blocker / "below")
    with pytest.raises(AttributeError):
        recorder.save_all(str(tmp_path))  # needs a path object


def test_unwritable_record_stops_at_its_section(recorder, tmp_path):
    (tmp_path / "keyword_mining.json").write_text("previous", encoding="utf-8")
    recorder.responses["frequency"] = {"url": "u", "status": 200, "payload": {"data": []}}
    recorder.responses["keyword_mining"] = {"url": "u", "status": 200, "payload": {"bad": {1, 2}}}
    recorder.responses["reverse_stats"] = {"url": "u", "status": 200, "payload": {}}
    with pytest.raises(TypeError, match="not JSON serializable"):
        recorder.save_all(tmp_path)
    assert (tmp_path / "frequency.json").is_file()
    assert (tmp_path / "keyword_mining.json").read_text("utf-8") == "previous"
    assert not (tmp_path / "reverse_stats.json").exists()


json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers()
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.text(st.characters(blacklist_categories=("Cs",)), max_size=8),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=5), inner, max_size=4),
    max_leaves=12,
)


@settings(max_examples=60, deadline=None)
@given(payload=json_values, status=st.integers(100, 599))
def test_files_hold_exactly_the_hosts_indented_json(tmp_path_factory, payload, status):
    recorder = netcapture.SellerSpriteApiRecorder()
    recorder.responses["frequency"] = {"url": f"{SITE}/é?q=1", "status": status, "payload": {"data": payload}}
    target = tmp_path_factory.mktemp("out")
    index = recorder.save_all(target)
    assert Path(index["frequency_response"]).read_bytes() == expected_bytes(recorder.responses["frequency"])
