// The native engine of export_rows_to_xlsx: the same workbook as the openpyxl engine, written
// directly as zip parts while the rows are computed.
#pragma once

#include <functional>
#include <string>

#include "common/names.hpp"

namespace tarvik::xlsx {

Ref export_rows_native(PyObject* module, PyObject* rows, PyObject* output_path, PyObject* scenario, PyObject* site,
                       PyObject* period, PyObject* params, PyObject* high_frequency_rows);

// Runs `save(temporary path as text, temporary path)` on a new temporary file next to the
// target, then renames it over the target; on failure the temporary file is removed.
void save_atomically(PyObject* output_path, const std::function<void(PyObject*, const std::string&)>& save);

}  // namespace tarvik::xlsx
