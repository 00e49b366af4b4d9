// Every function of the export module, one row each: its signature (parsed with the host's
// messages and shown by inspect), its docstring, and the C++ body it runs. The bodies live with
// their jobs: values/, sheets/, the export entry and stream/.
#include "seller_sprite/export/module_functions.hpp"

#include <tuple>

#include "common/function_table.hpp"
#include "seller_sprite/export/export_entry.hpp"
#include "seller_sprite/export/openpyxl/word_sheet.hpp"
#include "seller_sprite/export/sheets/titles.hpp"
#include "seller_sprite/export/sheets/word_sheet.hpp"
#include "seller_sprite/export/stream/stream_entry.hpp"
#include "seller_sprite/export/values/cell_values.hpp"
#include "seller_sprite/export/values/host_rules.hpp"
#include "seller_sprite/export/values/marketplace.hpp"
#include "seller_sprite/export/values/times.hpp"
#include "seller_sprite/export/values/transforms.hpp"

namespace tarvik::xlsx {
namespace {

// Each body gets the module state first and then its arguments as PyObject*, in the order of the
// signature; a body that also needs the module object, as in the _column_value row, takes it
// between the two. Since all of these share one type, swapping two arguments in a signature or
// body still compiles, so the two must be changed together. Defaults are written as Python source
// text, hence the inner quotes: "'US'" is the string US, while "None" and "5" are the bare values.
// The tuple is a template argument further down, so each row must stay a compile-time constant and
// its lambdas cannot capture.
constexpr std::tuple functions{
    // The export itself.
    ModuleFunction{
        signature("export_rows_to_xlsx", kwarg("rows", Kind::List), kwarg("output_path"), kwarg("scenario", Kind::Str),
                  kwarg("site", Kind::Str).with_default("'US'"), kwarg("period", Kind::Str).with_default("'30d'"),
                  kwarg("params", Kind::Dict).or_none().with_default("None"),
                  kwarg("high_frequency_rows", Kind::List).or_none().with_default("None"),
                  kwarg("engine", Kind::Str).with_default("'openpyxl'")),
        "将接口 rows 导出为 XLSX。", export_rows_to_xlsx},
    ModuleFunction{
        signature("_export_row_stream", kwarg("source"), kwarg("output_path"), kwarg("scenario", Kind::Str),
                  kwarg("site", Kind::Str).with_default("'US'"), kwarg("period", Kind::Str).with_default("'30d'"),
                  kwarg("params", Kind::Dict).or_none().with_default("None"),
                  kwarg("high_frequency_rows", Kind::List).or_none().with_default("None"),
                  kwarg("rows_path", Kind::Str).or_none().with_default("None"), kwarg("progress").with_default("None")),
        "从 JSON 文件（路径或文件描述符）逐行读取 rows，用原生引擎导出为 XLSX。", export_row_stream},
    ModuleFunction{
        signature("_read_json_rows", arg("source"), kwarg("rows_path", Kind::Str).or_none().with_default("None")),
        "读取 JSON 文件（路径或文件描述符）中的 rows 列表。",
        [](XlsxState&, PyObject* source, PyObject* rows_path) { return read_json_rows(source, rows_path); }},
    ModuleFunction{
        signature("_scan_json_rows", arg("source"), kwarg("rows_path", Kind::Str).or_none().with_default("None"),
                  kwarg("sample").with_default("5")),
        "概览 JSON 文件中的 rows：行数、字段、前几行和 rows 所在的路径。",
        [](XlsxState&, PyObject* source, PyObject* rows_path, PyObject* sample) {
          // The state is dropped because the scan takes only the three arguments. `sample` is
          // declared without a Kind, so the signature sets no type for it and the object goes on
          // as the caller gave it, or as 5 when omitted; handling other types is left to the
          // callee.
          return scan_json_rows(source, rows_path, sample);
        }},

    // Field lookup and cell values.
    ModuleFunction{signature("_collect_fields", arg("rows", Kind::List)), "按首次出现的顺序收集 rows 中的全部字段名。",
                   collect_fields},
    ModuleFunction{signature("_get_value", arg("row", Kind::Dict), arg("field", Kind::Str)),
                   "按以点分隔的字段路径读取 row 中的值。",
                   [](XlsxState&, PyObject* row, PyObject* field) { return get_value(row, field); }},
    ModuleFunction{signature("_cell_value", arg("value")), "把值转换为单元格可保存的值。", cell_value},
    ModuleFunction{signature("_apply_number_format", arg("cell")), "为数值单元格设置千分位数字格式。",
                   apply_number_format},
    ModuleFunction{signature("_is_blank", arg("value")), "值为 None 或空字符串时为真。",
                   [](XlsxState&, PyObject* value) { return is_blank(value); }},
    ModuleFunction{signature("_is_number", arg("value")), "值可以转换为实数时为真。",
                   [](XlsxState&, PyObject* value) { return is_number(value); }},

    // The transforms.
    ModuleFunction{signature("_column_value", arg("row", Kind::Dict), arg("column"), kwarg("site", Kind::Str)),
                   "按列定义取出一行的值：来源字段、备用字段，再经过列的转换。",
                   [](XlsxState& state, PyObject* module, PyObject* row, PyObject* column, PyObject* site) {
                     // A fresh cache for each call: it starts empty and is destroyed on return, so
                     // nothing remembered for one column object can reach a later call that passes
                     // another. The price is that a direct call for one cell gains nothing from
                     // the calls before it.
                     ColumnCache cache;
                     // Both owners are handed on: `state` holds this module object's cached names
                     // and objects, while `module` carries the sibling names bound as attributes
                     // at load, such as currency_label. Passing the pair that belongs to the
                     // called module keeps interpreters apart.
                     return column_value(state, module, row, column, site, cache);
                   }},
    ModuleFunction{
        signature("_apply_transform", arg("value"), arg("transform", Kind::Str).or_none(), arg("row", Kind::Dict),
                  kwarg("site", Kind::Str)),
        "按名称对值执行转换；未知名称原样返回。",
        [](XlsxState& state, PyObject* module, PyObject* value, PyObject* transform, PyObject* row, PyObject* site) {
          // The order changes here: Python passes value, transform, row, site, but the C++
          // function takes the resolved transform ahead of the value. The name is resolved as an
          // argument, so an error in resolving it comes before any conversion starts. Because the
          // signature says or_none, resolve_transform must accept None as well as a str.
          return apply_transform(state, module, resolve_transform(state, transform), value, row, site);
        }},
    ModuleFunction{signature("_json_object_lines", arg("value")),
                   "将 JSON 对象（或其文本）逐项显示为“键:值”行；其他值原样返回。", json_object_lines},
    ModuleFunction{signature("_departments_join", arg("value")), "用 & 连接类目列表中的 label。", departments_join},
    ModuleFunction{signature("_asin_list", arg("value")), "用逗号连接列表中的 asin。", asin_list},
    ModuleFunction{signature("_list_join", arg("value")), "用 / 连接列表各项的显示文本。", list_join},
    ModuleFunction{signature("_enum_list_join", arg("value"), arg("labels", Kind::Dict)),
                   "按标签表翻译代码并用 / 连接。", enum_list_join},
    ModuleFunction{signature("_percentage", arg("value")), "将比例显示为保留两位小数的百分数。", percentage},
    ModuleFunction{signature("_rank_page", arg("value")), "将排名显示为“第N页,序号/每页数量”。", rank_page},
    ModuleFunction{signature("_rank_position", arg("value")), "返回排名位置；无排名时为“前3页无排名”。", rank_position},
    // `site` is positional-or-keyword: the dispatcher passes it by name, a host may pass it either way.
    ModuleFunction{signature("_bid_range", arg("row", Kind::Dict), arg("site", Kind::Str)),
                   "返回带货币符号的竞价区间；缺少上下限时为 -。", bid_range},

    // Links and times.
    ModuleFunction{signature("_amazon_domain", arg("row", Kind::Dict)),
                   "返回行所属亚马逊站点的域名（按 station 或 marketId，默认美国站）。", amazon_domain},
    ModuleFunction{signature("_amazon_product_url", arg("value"), arg("row", Kind::Dict)),
                   "返回商品详情页链接；已是链接的值原样返回。", amazon_product_url},
    ModuleFunction{signature("_amazon_seller_url", arg("value"), arg("row", Kind::Dict)), "返回卖家店铺页链接。",
                   amazon_seller_url},
    ModuleFunction{signature("_seller_nation", arg("value")), "返回卖家所属国家代码，HK 显示为 CN(HK)。",
                   seller_nation},
    ModuleFunction{signature("_timezone_for_site", arg("site", Kind::Str)),
                   "返回站点的时区；时区库中没有时使用固定偏移。", timezone_for_site},
    ModuleFunction{signature("_date_millis", arg("value")), "将毫秒时间戳格式化为 UTC 日期。", date_millis},
    ModuleFunction{signature("_keyword_reverse_updated_time", arg("value"), arg("site", Kind::Str)),
                   "将毫秒时间戳格式化为中国时间与站点时间两行。", keyword_reverse_updated_time},

    // Sheets.
    ModuleFunction{
        signature("_main_sheet_title", kwarg("scenario", Kind::Str), kwarg("site", Kind::Str),
                  kwarg("period", Kind::Str), kwarg("params", Kind::Dict), kwarg("rows", Kind::List)),
        "根据场景、站点、周期、请求参数和行数生成主工作表标题。",
        [](XlsxState& state, PyObject* scenario, PyObject* site, PyObject* period, PyObject* params, PyObject* rows) {
          // PyList_GET_SIZE does no type check, so it relies on Kind::List in the signature above;
          // loosening that kind would make this read invalid for other objects. Only the count
          // goes into the title: a list of three rows passes 3, an empty one passes 0, and the
          // rows themselves are not looked at.
          return main_sheet_title(state, scenario, site, period, params, PyList_GET_SIZE(rows));
        }},
    ModuleFunction{signature("_safe_sheet_title", arg("value", Kind::Str)),
                   "去掉工作表标题不允许的字符，并截断为 31 个字符。", safe_sheet_title},
    ModuleFunction{signature("_period_label", arg("period", Kind::Str)), "把周期代码转换为标题中使用的简短标签。",
                   period_label},
    ModuleFunction{signature("_column_width", arg("title", Kind::Str)), "根据列标题选择列宽。", column_width},
    ModuleFunction{signature("_add_high_frequency_sheet", arg("workbook"), arg("rows", Kind::List)),
                   "向工作簿添加“Unique Words”高频词工作表。", add_word_sheet},
};

}  // namespace

// The array has to outlive every function made from it, because CPython's function objects keep a
// pointer to their PyMethodDef entry and do not copy it. It depends only on the template
// arguments, so module objects in the same process can share it; what differs between them is in
// their state, which is why no per-module data belongs in the table.
PyMethodDef* module_functions() noexcept { return FunctionTable<XlsxState, functions>::methods(); }

}  // namespace tarvik::xlsx
