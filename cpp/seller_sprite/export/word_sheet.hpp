// The optional "Unique Words" sheet of word statistics.
#pragma once

#include "common/names.hpp"

namespace tarvik::xlsx {

// Adds the sheet "Unique Words" to `workbook` with one row per entry of `rows` (exactly a list).
void add_high_frequency_sheet(PyObject* workbook, PyObject* rows);

}  // namespace tarvik::xlsx
