// Exports and row lists read straight from a JSON file (a path, or a descriptor of the caller's).
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// The rows of the file's "rows" list written by the native engine, one row built at a time;
// NULL `site` and `period` take their defaults, and `progress` (or None) is called now and then
// with the rows written so far.
Ref export_row_stream(XlsxState& state, PyObject* module, PyObject* source, PyObject* output_path, PyObject* scenario,
                      PyObject* site, PyObject* period, PyObject* params, PyObject* word_sheet_rows,
                      PyObject* rows_path, PyObject* progress);

// The file's rows as a list of dicts; `rows_path` (None or NULL for the usual places) is the
// dotted path to them.
Ref read_json_rows(PyObject* source, PyObject* rows_path);

// What the file holds without building every row: {"count", "fields" (the rows' top-level keys
// in order of first appearance), "rows" (the first `sample` rows), "rows_path" (where the rows
// were found)}.
Ref scan_json_rows(PyObject* source, PyObject* rows_path, PyObject* sample);

}  // namespace tarvik::xlsx
