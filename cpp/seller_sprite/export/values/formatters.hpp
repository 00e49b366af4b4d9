// List and label formatting: JSON object lines, joined lists, code labels, percentages, ranks
// and bid ranges.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

Ref json_object_lines(XlsxState& state, PyObject* value);
Ref departments_join(XlsxState& state, PyObject* value);
Ref asin_list(XlsxState& state, PyObject* value);
Ref list_join(XlsxState& state, PyObject* value);
Ref enum_list_join(XlsxState& state, PyObject* value, PyObject* labels);
Ref percentage(XlsxState& state, PyObject* value);
Ref rank_page(XlsxState& state, PyObject* value);
Ref rank_position(XlsxState& state, PyObject* value);
// `module` gives currency_label, looked up as a module attribute at each use.
Ref bid_range(XlsxState& state, PyObject* module, PyObject* row, PyObject* site);

// _json_object_lines, _departments_join, _asin_list, _list_join, _enum_list_join, _percentage,
// _rank_page, _rank_position, _bid_range (NULL-terminated, for PyModule_AddFunctions).
extern PyMethodDef formatter_methods[];

}  // namespace tarvik::xlsx
