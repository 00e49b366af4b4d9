// export_rows_to_xlsx: the engine switch over one book request.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// The rows (exactly a list) written to `output_path` by the engine named "openpyxl" (NULL) or
// "native"; NULL `site`, `period` and `params` (or None) take their defaults.
Ref export_rows_to_xlsx(XlsxState& state, PyObject* module, PyObject* rows, PyObject* output_path, PyObject* scenario,
                        PyObject* site, PyObject* period, PyObject* params, PyObject* word_sheet_rows,
                        PyObject* engine);

}  // namespace tarvik::xlsx
