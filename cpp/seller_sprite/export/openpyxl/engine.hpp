// The openpyxl engine of export_rows_to_xlsx.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/sheets/book.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// The rows (exactly a list) written through openpyxl as `book` asks.
Ref export_rows_openpyxl(XlsxState& state, const BookRequest& book, PyObject* rows);

}  // namespace tarvik::xlsx
