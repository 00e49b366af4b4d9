// Sheet titles and column widths.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// The main sheet's title from the scenario, site, period, request parameters and row count.
Ref main_sheet_title(XlsxState& state, PyObject* scenario, PyObject* site, PyObject* period, PyObject* params,
                     Py_ssize_t row_count);
// Forbidden characters removed, "seller-sprite" when nothing is left, cut to 31 characters.
Ref safe_sheet_title(XlsxState& state, PyObject* value);
// `title` (a safe title) as a name every spreadsheet program takes: no control characters or
// characters XML cannot hold, no apostrophe at either end, at most 31 UTF-16 units, not
// "History"; "seller-sprite" when nothing is left.
Ref legal_sheet_name(XlsxState& state, PyObject* title);
Ref period_label(XlsxState& state, PyObject* period);
// Width of a column from its header title (exactly a str, else the type error naming 'title').
long column_width(XlsxState& state, PyObject* title);

}  // namespace tarvik::xlsx
