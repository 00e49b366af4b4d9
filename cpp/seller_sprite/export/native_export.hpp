// The native engine of export_rows_to_xlsx: the same workbook as the openpyxl engine, written
// directly as zip parts while the rows are computed.
#pragma once

#include "common/names.hpp"

namespace tarvik::xlsx {

Ref export_rows_native(PyObject* module, PyObject* rows, PyObject* output_path, PyObject* scenario, PyObject* site,
                       PyObject* period, PyObject* params, PyObject* high_frequency_rows);

}  // namespace tarvik::xlsx
