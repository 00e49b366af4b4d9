// List and label formatting: JSON object lines, joined lists, code labels, percentages, ranks
// and bid ranges.
#pragma once

#include "common/names.hpp"

namespace tarvik::xlsx {

Ref json_object_lines(PyObject* value);
Ref departments_join(PyObject* value);
Ref asin_list(PyObject* value);
Ref list_join(PyObject* value);
Ref enum_list_join(PyObject* value, PyObject* labels);
Ref percentage(PyObject* value);
Ref rank_page(PyObject* value);
Ref rank_position(PyObject* value);
// `module` gives currency_label, looked up as a module attribute at each use.
Ref bid_range(PyObject* module, PyObject* row, PyObject* site);

// _json_object_lines, _departments_join, _asin_list, _list_join, _enum_list_join, _percentage,
// _rank_page, _rank_position, _bid_range (NULL-terminated, for PyModule_AddFunctions).
extern PyMethodDef formatter_methods[];

}  // namespace tarvik::xlsx
