// The "Unique Words" sheet written through openpyxl.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// Adds the sheet "Unique Words" to `workbook` with one row per entry of `rows` (exactly a list).
void add_word_sheet(XlsxState& state, PyObject* workbook, PyObject* rows);

}  // namespace tarvik::xlsx
