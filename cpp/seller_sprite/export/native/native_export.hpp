// The native engine of export_rows_to_xlsx: the same workbook as the openpyxl engine, written
// directly as zip parts while the rows are computed.
#pragma once

#include <vector>
#include "seller_sprite/export/state.hpp"

#include "common/names.hpp"
#include "seller_sprite/export/native/row_source.hpp"
#include "seller_sprite/export/sheets/book.hpp"

namespace tarvik::xlsx {

// The rows (exactly a list) written by the native engine as `book` asks.
Ref export_rows_native(XlsxState& state, const BookRequest& book, PyObject* rows);

// What the native engine needs once the columns and the title are settled: the rows come one at
// a time from `rows`, and the word sheet's from `word_sheet_rows`.
struct NativeBook {
  PyObject* module;
  PyObject* output_path;  // its parent directory exists
  PyObject* site;
  PyObject* title;                  // the main sheet's title, as main_sheet_title gives it
  const std::vector<Ref>* columns;  // the column definitions, used for the header and every row
  RowSource* rows;
  RowSource* word_sheet_rows;  // nullptr: no word sheet
};

// Writes the workbook to a temporary file renamed over `output_path` once complete, and returns
// the SellerSpriteExportResult. Nothing replaces the target when anything fails.
Ref write_native_workbook(XlsxState& state, const NativeBook& book);

}  // namespace tarvik::xlsx
