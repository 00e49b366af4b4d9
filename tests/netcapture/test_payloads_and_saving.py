"""get_payload hands back the stored payload; save_all writes one JSON file per section and an index."""

import errno
import json
import os
import subprocess
import sys
import textwrap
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


@pytest.mark.parametrize("section", ["../x", "a/b", "/abs", ".", "..", "nul\0byte", "dir/"])
def test_section_that_is_not_a_plain_file_name_is_refused_before_anything_is_written(recorder, tmp_path, section):
    recorder.responses["frequency"] = {"url": "u", "status": 200, "payload": {}}
    recorder.responses[section] = {"url": "u", "status": 200, "payload": {}}
    target = tmp_path / "out"
    with pytest.raises(ValueError, match="not a plain file name"):
        recorder.save_all(target)
    assert list(tmp_path.iterdir()) == []


class Named:
    def __str__(self):
        return "from-str"


class Formatted(str):
    def __format__(self, format_spec):
        return "formatted"


@pytest.mark.parametrize(
    "section, name",
    [(7, "7"), (None, "None"), (Named(), "from-str"), (Formatted("plain"), "formatted"), ("..json", "..json")],
)
def test_sections_are_named_as_an_f_string_names_them(recorder, tmp_path, section, name):
    recorder.responses[section] = {"url": "u", "status": 200, "payload": {}}
    index = recorder.save_all(tmp_path)
    assert index == {f"{name}_response": str(tmp_path / f"{name}.json")}
    assert json.loads((tmp_path / f"{name}.json").read_text("utf-8"))["url"] == "u"


def test_failed_rename_leaves_the_previous_file_and_no_temporary_file(recorder, tmp_path):
    (tmp_path / "frequency.json").write_text("previous", encoding="utf-8")
    (tmp_path / "keyword_mining.json").mkdir()  # a directory stands where the file goes
    recorder.responses["frequency"] = {"url": "u", "status": 200, "payload": {"data": []}}
    recorder.responses["keyword_mining"] = {"url": "u", "status": 200, "payload": {}}
    with pytest.raises(IsADirectoryError) as caught:
        recorder.save_all(tmp_path)
    assert caught.value.filename == str(tmp_path / "keyword_mining.json")
    assert json.loads((tmp_path / "frequency.json").read_text("utf-8"))["payload"] == {"data": []}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frequency.json", "keyword_mining.json"]


def test_full_file_size_limit_leaves_the_previous_file_intact(tmp_path):
    """A write that fails part-way (EFBIG under RLIMIT_FSIZE, in a child process)."""
    (tmp_path / "frequency.json").write_text("previous", encoding="utf-8")
    script = textwrap.dedent(
        f"""
        import resource, sys
        from pathlib import Path
        from tarvik.seller_sprite_legacy.scraping import netcapture
        recorder = netcapture.SellerSpriteApiRecorder()
        recorder.responses["frequency"] = {{"url": "u", "status": 200, "payload": {{"big": "x" * 200000}}}}
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            recorder.save_all(Path({str(tmp_path)!r}))
        except OSError as error:
            print(error.errno, error.filename)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(errno.EFBIG), str(tmp_path / "frequency.json")]
    assert (tmp_path / "frequency.json").read_text("utf-8") == "previous"
    assert [p.name for p in tmp_path.iterdir()] == ["frequency.json"]


def test_replacing_a_file_keeps_its_mode(recorder, tmp_path):
    (tmp_path / "frequency.json").write_text("previous", encoding="utf-8")
    (tmp_path / "frequency.json").chmod(0o640)
    recorder.responses["frequency"] = {"url": "u", "status": 200, "payload": {}}
    recorder.save_all(tmp_path)
    assert (tmp_path / "frequency.json").stat().st_mode & 0o777 == 0o640
