"""export_rows_to_xlsx end to end: the written workbook, argument and run-time failures, paths,
the atomic save and the rebindable sibling names."""

from __future__ import annotations

import datetime
import errno
import inspect
import os
import sys
from pathlib import Path

import pytest
from openpyxl.styles import Color, Font  # type: ignore[import-untyped]
from openpyxl.styles.fonts import DEFAULT_FONT  # type: ignore[import-untyped]

from tarvik.seller_sprite.domain.exceptions import SellerSpriteConfigError
from tarvik.seller_sprite.export.columns import ExportColumn, columns_for_scenario
from tests.support.paths import SCENARIOS

from .conftest import read_back


def export(xlsx, tmp_path, rows, scenario="keyword-miner", **kwargs):
    return xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "out.xlsx", scenario=scenario, **kwargs)


def test_styled_main_sheet(xlsx, tmp_path):
    rows = [{"keyword": "台灯", "searches": 1234567, "avgPrice": 12.5, "supplyDemandRatio": 2.5, "products": 3.0}]
    result = export(xlsx, tmp_path, rows, params={"keyword": "台灯"})
    workbook = read_back(result.path)
    assert workbook.sheetnames == ["US-台灯(1)_"]
    sheet = workbook.active
    columns = columns_for_scenario("keyword-miner", "US")
    assert [c.value for c in sheet[1]] == [c.title for c in columns]
    for cell in sheet[1]:
        # The default font in bold: no other face for the headers (Latin ones included).
        assert cell.font == Font(name="Calibri", sz=11, family=2, b=True, color=Color(theme=1), scheme="minor")
        assert cell.fill.fill_type == "solid" and cell.fill.fgColor.rgb.endswith("EAF2F8")
    assert sheet.freeze_panes == "A2"
    data = {column.title: cell for column, cell in zip(columns, sheet[2], strict=True)}
    assert (data["月搜索量"].value, data["月搜索量"].number_format) == (1234567, "#,##0")
    assert (data["供需比"].value, data["供需比"].number_format) == (2.5, "#,##0.00")
    assert (data["商品数"].value, data["商品数"].number_format) == (3, "#,##0")
    assert (data["商品均价"].value, data["商品均价"].number_format) == ("$12.50", "General")
    assert data["关键词"].font == DEFAULT_FONT and data["关键词"].fill.fill_type is None
    for index, column in enumerate(columns, 1):
        letter = sheet.cell(row=1, column=index).column_letter
        assert sheet.column_dimensions[letter].width == xlsx._column_width(column.title)


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_every_scenario_exports_its_columns_with_no_rows(xlsx, tmp_path, scenario):
    result = export(xlsx, tmp_path, [], scenario=scenario, site="jp", period="2024-05", params={"q": "B0/1"})
    sheet = read_back(result.path).active
    expected_title = xlsx._main_sheet_title(
        scenario=scenario, site="jp", period="2024-05", params={"q": "B0/1"}, rows=[]
    )
    assert sheet.title == expected_title
    assert sheet.max_row == 1 and sheet.freeze_panes == "A2"
    titles = [c.title for c in columns_for_scenario(scenario, "jp")]
    assert [c.value for c in sheet[1]] == titles


def test_derived_columns_and_empty_cells(xlsx, tmp_path):
    result = export(xlsx, tmp_path, [{"a": 1, "b": 2}, {"b": 3, "c": {"k": "中"}}], scenario="other")
    sheet = read_back(result.path).active
    assert sheet.title == "other"
    assert [[c.value for c in row] for row in sheet.iter_rows()] == [
        ["a", "b", "c"],
        [1, 2, None],
        [None, 3, '{"k": "中"}'],
    ]
    assert [sheet.column_dimensions[x].width for x in "ABC"] == [12, 12, 12]


def test_no_columns_and_no_rows_still_writes_the_file(xlsx, tmp_path):
    result = export(xlsx, tmp_path, [], scenario="other")
    workbook = read_back(result.path)
    assert workbook.sheetnames == ["other"] and workbook.active.max_row == 1
    assert workbook.active["A1"].value is None and workbook.active.freeze_panes == "A2"


@pytest.mark.parametrize("words, sheets", [(None, 1), ([], 1), ([{"keyword": "lamp", "frequency": 2}], 2)])
def test_word_sheet_only_for_a_non_empty_list(xlsx, tmp_path, words, sheets):
    result = export(xlsx, tmp_path, [], high_frequency_rows=words)
    workbook = read_back(result.path)
    assert len(workbook.sheetnames) == sheets
    if sheets == 2:
        assert workbook.sheetnames[1] == "Unique Words" and workbook["Unique Words"]["A2"].value == "lamp"


def test_values_pass_through_column_value_and_cell_value(xlsx, tmp_path, monkeypatch):
    columns = [
        ExportColumn("flag", "f"),
        ExportColumn("list", "l"),
        ExportColumn("amount", "p", "q", "currency"),
        ExportColumn("nested", "n.0.v", None, "divide10"),
        ExportColumn("none", None, None, "badgeFlag"),
    ]
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: columns)
    monkeypatch.setattr(xlsx, "currency_label", lambda site: f"<{site}>")
    rows = [{"f": True, "l": [1, 2], "q": "3", "n": [{"v": 45}]}, {"f": False, "l": {}, "p": -2}]
    sheet = read_back(export(xlsx, tmp_path, rows, site="de").path).active
    assert [[c.value for c in row] for row in sheet.iter_rows(min_row=2)] == [
        ["是", "[1, 2]", "<de>3.00", 4.5, None],
        ["否", "{}", "<de>-2.00", None, None],
    ]
    assert sheet["D2"].number_format == "#,##0.00"


def test_columns_are_walked_header_rows_widths_reading_only_their_four_fields(xlsx, tmp_path, monkeypatch):
    read = []

    class Column:
        def __getattr__(self, name):
            read.append(name)
            return {"title": "T", "source": "a", "fallback": "b", "transform": None}[name]

    class Columns:
        walks = 0

        def __bool__(self):
            return True

        def __iter__(self):
            Columns.walks += 1
            return iter([Column()])

    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: Columns())
    sheet = read_back(export(xlsx, tmp_path, [{"a": ""}, {"a": 1}]).path).active
    assert read == ["title", "source", "fallback", "transform", "source", "transform", "title"]
    assert Columns.walks == 4  # header, each of the two rows, widths
    assert [c.value for c in sheet["A"]] == ["T", None, 1]


def test_rebound_sibling_names_are_obeyed(xlsx, tmp_path, monkeypatch):
    made = []

    def export_column(title, source):
        made.append((title, source))
        return ExportColumn("列" + title, source)

    class Result:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: ())
    monkeypatch.setattr(xlsx, "ExportColumn", export_column)
    monkeypatch.setattr(xlsx, "SellerSpriteExportResult", Result)
    result = export(xlsx, tmp_path, [{"x": 1}])
    assert made == [("x", "x")]
    assert set(result.kwargs) == {"path", "filename", "url"}
    assert read_back(result.kwargs["path"]).active["A1"].value == "列x"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"rows": ()}, "Argument 'rows' has incorrect type (expected list, got tuple)"),
        ({"scenario": 3}, "Argument 'scenario' has incorrect type (expected str, got int)"),
        ({"site": None}, "Argument 'site' has incorrect type (expected str, got NoneType)"),
        ({"period": 30}, "Argument 'period' has incorrect type (expected str, got int)"),
        ({"params": []}, "Argument 'params' has incorrect type (expected dict, got list)"),
        ({"high_frequency_rows": ()}, "Argument 'high_frequency_rows' has incorrect type (expected list, got tuple)"),
        ({"rows": None}, "Argument 'rows' has incorrect type (expected list, got NoneType)"),
        ({"extra": 1}, "export_rows_to_xlsx() got an unexpected keyword argument 'extra'"),
    ],
)
def test_argument_errors_do_nothing(xlsx, tmp_path, kwargs, message):
    class Rows(list):
        pass

    call = {"rows": Rows(), "output_path": tmp_path / "new" / "x.xlsx", "scenario": "keyword-miner"}
    call.update(kwargs)
    if "rows" not in kwargs:
        call["rows"] = []
    with pytest.raises(TypeError) as error:
        xlsx.export_rows_to_xlsx(**call)
    assert str(error.value) == message
    assert not (tmp_path / "new").exists()


def test_list_subclass_positional_and_missing_arguments_are_refused(xlsx, tmp_path):
    class Rows(list):
        pass

    out = tmp_path / "new" / "x.xlsx"
    with pytest.raises(TypeError, match=r"expected list, got Rows"):
        xlsx.export_rows_to_xlsx(rows=Rows(), output_path=out, scenario="x")
    with pytest.raises(TypeError, match=r"^export_rows_to_xlsx\(\) takes exactly 0 positional arguments \(2 given\)$"):
        xlsx.export_rows_to_xlsx([], out, scenario="x")
    with pytest.raises(TypeError, match=r"missing 2 required keyword-only arguments: 'output_path' and 'scenario'"):
        xlsx.export_rows_to_xlsx(rows=[])
    assert not (tmp_path / "new").exists()


def test_signature_and_documentation(xlsx):
    assert xlsx.export_rows_to_xlsx.__doc__ == "将接口 rows 导出为 XLSX。"
    assert str(inspect.signature(xlsx.export_rows_to_xlsx)) == (
        "(*, rows, output_path, scenario, site='US', period='30d', params=None, high_frequency_rows=None,"
        " engine='openpyxl')"
    )


@pytest.mark.parametrize(
    "rows, error",
    [
        ([{"keyword": "a"}, "not a row"], TypeError),  # rows must be dicts once there are columns
        ([{"avgPrice": "abc"}], ValueError),  # a failing transform
        ([{"keyword": object()}], ValueError),  # a value the writer cannot store
    ],
)
def test_failures_after_the_directory_step_leave_the_directory_and_no_file(xlsx, tmp_path, rows, error):
    out = tmp_path / "a" / "b" / "out.xlsx"
    with pytest.raises(error):
        xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="keyword-miner")
    assert out.parent.is_dir() and os.listdir(out.parent) == []


def test_a_file_in_the_way_of_the_directory_is_the_filesystem_error(xlsx, tmp_path):
    (tmp_path / "blocker").write_text("x")
    with pytest.raises(OSError):
        xlsx.export_rows_to_xlsx(rows=[], output_path=tmp_path / "blocker" / "x.xlsx", scenario="x")


@pytest.mark.parametrize("missing", ["openpyxl", "openpyxl.styles", "openpyxl.utils"])
def test_missing_openpyxl_is_a_config_error_and_creates_nothing(xlsx, tmp_path, monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    out = tmp_path / "new" / "x.xlsx"
    with pytest.raises(SellerSpriteConfigError) as error:
        xlsx.export_rows_to_xlsx(rows=[{"a": 1}], output_path=out, scenario="x")
    assert str(error.value) == "缺少 openpyxl 依赖，无法导出 XLSX"
    assert isinstance(error.value.__cause__, ModuleNotFoundError)
    assert not (tmp_path / "new").exists()


def test_other_import_failures_propagate_unchanged(xlsx, tmp_path, monkeypatch):
    import openpyxl.utils  # type: ignore[import-untyped]

    monkeypatch.delattr(openpyxl.utils, "get_column_letter")
    with pytest.raises(ImportError) as error:
        xlsx.export_rows_to_xlsx(rows=[], output_path=tmp_path / "x.xlsx", scenario="x")
    assert type(error.value) is ImportError and "get_column_letter" in str(error.value)


def test_relative_path_with_spaces_and_chinese_name(xlsx, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = xlsx.export_rows_to_xlsx(rows=[], output_path=Path("报 告") / "关键词 挖掘.xlsx", scenario="x")
    expected = (tmp_path / "报 告" / "关键词 挖掘.xlsx").resolve()
    assert result.path == str(expected) and os.path.isabs(result.path)
    assert result.filename == "关键词 挖掘.xlsx"
    assert result.url == expected.as_uri()
    assert result.url.startswith("file:///") and "%20" in result.url and "%E5%85%B3" in result.url
    assert read_back(result.path).active.title == "x"


def test_an_existing_workbook_is_replaced_keeping_its_permissions(xlsx, tmp_path):
    out = tmp_path / "out.xlsx"
    export(xlsx, tmp_path, [{"a": 1}], scenario="first")
    out.chmod(0o640)
    export(xlsx, tmp_path, [{"a": 2}], scenario="second")
    assert read_back(out).active.title == "second"
    assert out.stat().st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["out.xlsx"]


def test_a_symbolic_link_keeps_pointing_at_the_replaced_workbook(xlsx, tmp_path):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "book.xlsx"
    link = tmp_path / "link.xlsx"
    link.symlink_to(target)
    result = xlsx.export_rows_to_xlsx(rows=[], output_path=link, scenario="linked")
    assert link.is_symlink() and result.path == str(target)
    assert read_back(target).active.title == "linked"


def test_a_failing_save_keeps_the_old_workbook_and_leaves_no_temporary_file(xlsx, tmp_path):
    out = tmp_path / "out.xlsx"
    export(xlsx, tmp_path, [{"a": 1}], scenario="old")
    before = out.read_bytes()
    # The writer only refuses a datetime with a time zone while saving, after it began the file.
    aware = datetime.datetime(2024, 1, 1, tzinfo=datetime.UTC)
    with pytest.raises(TypeError, match="timezones"):
        export(xlsx, tmp_path, [{"a": aware}], scenario="new")
    assert out.read_bytes() == before
    assert os.listdir(tmp_path) == ["out.xlsx"]


def test_a_failing_save_creates_no_file(xlsx, tmp_path):
    aware = datetime.datetime(2024, 1, 1, tzinfo=datetime.UTC)
    with pytest.raises(TypeError):
        export(xlsx, tmp_path, [{"a": aware}], scenario="new")
    assert os.listdir(tmp_path) == []


def test_texts_beginning_with_an_equals_sign_stay_texts(xlsx, tmp_path, monkeypatch):
    import zipfile

    formula = '=HYPERLINK("http://example.invalid","点击")'
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: [])
    rows = [{"=cmd": formula, "n": "=1+2", "short": "="}]
    words = [{"keyword": "=SUM(A1:A3)", "frequency": 1}]
    result = export(xlsx, tmp_path, rows, scenario="x", high_frequency_rows=words)
    with zipfile.ZipFile(result.path) as archive:
        names = [name for name in archive.namelist() if name.startswith(("xl/worksheets/", "xl/sharedStrings"))]
        xml = "".join(archive.read(name).decode() for name in names)
    assert "<f>" not in xml
    for text in ("=cmd", "=HYPERLINK(", "=1+2", "=SUM(A1:A3)"):
        assert f">{text}" in xml
    workbook = read_back(result.path)
    assert [c.value for c in workbook.active[2]] == [formula, "=1+2", "="]


def test_a_failing_final_rename_names_the_output_path(xlsx, tmp_path):
    # A directory at the output path: the workbook is written completely, then the rename over
    # the directory fails.
    out = tmp_path / "book.xlsx"
    out.mkdir()
    (out / "keep").write_text("x")
    with pytest.raises(OSError) as error:
        xlsx.export_rows_to_xlsx(rows=[{"a": 1}], output_path=out, scenario="x")
    assert error.value.filename == str(out) and error.value.filename2 is None
    assert error.value.errno in (errno.EISDIR, errno.ENOTEMPTY, errno.EEXIST)
    assert sorted(os.listdir(tmp_path)) == ["book.xlsx"] and os.listdir(out) == ["keep"]
