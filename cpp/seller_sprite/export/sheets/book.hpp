// One workbook request, settled in one place for every road to a workbook (the rows as a list
// through either engine, or streamed from a file), and the steps both engines take alike: the
// output directory, the column definitions, the walk over them, the sheet limits, the atomic save
// and the result record.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// What the caller asked for, with its defaults applied.
struct BookRequest {
  PyObject* module;
  PyObject* output_path;
  PyObject* scenario;
  PyObject* site;             // "US" when not given
  PyObject* period;           // "30d" when not given
  Ref params;                 // the caller's params when given and not empty, else an empty dict
  PyObject* word_sheet_rows;  // the word sheet's rows (a list) when there is at least one, else nullptr: no word sheet
};

// NULL (or None) `site`, `period`, `params` and `word_sheet_rows` take their defaults.
BookRequest book_request(XlsxState& state, PyObject* module, PyObject* output_path, PyObject* scenario, PyObject* site,
                         PyObject* period, PyObject* params, PyObject* word_sheet_rows);

// The main sheet's title for `row_count` rows.
Ref book_title(XlsxState& state, const BookRequest& book, Py_ssize_t row_count);

// The scenario's own column definitions (possibly empty: the rows' fields are then the columns).
Ref scenario_columns(XlsxState& state, const BookRequest& book);

// One column per field name of `fields` (a list of str), each titled and read by its name.
Ref columns_of_fields(XlsxState& state, PyObject* module, PyObject* fields);

// `output_path.parent.mkdir(parents=True, exist_ok=True)`.
void make_parent_directory(XlsxState& state, PyObject* output_path);

// The scenario's column definitions, or one column per field of `rows` (exactly a list) when it
// has none.
Ref book_columns(XlsxState& state, const BookRequest& book, PyObject* rows);

// Calls `visit(index, column)` for each column definition, walking `columns` once.
template <class Visit>
void walk_columns(PyObject* columns, Visit&& visit) {
  if (PyList_CheckExact(columns) || PyTuple_CheckExact(columns)) {
    const bool list = PyList_CheckExact(columns);
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(columns) : PyTuple_GET_SIZE(columns)); ++i) {
      Ref column = Ref::borrow(list ? PyList_GET_ITEM(columns, i) : PyTuple_GET_ITEM(columns, i));
      visit(static_cast<size_t>(i), column.get());
    }
    return;
  }
  size_t index = 0;
  for_each_item(columns, [&](PyObject* column) { visit(index++, column); });
}

// What a worksheet holds at most.
inline constexpr Py_ssize_t kSheetRows = 1048576;
inline constexpr Py_ssize_t kSheetColumns = 16384;

// ValueError unless worksheet row `row` (counting from 1) exists.
void require_sheet_row(Py_ssize_t row);
// ValueError unless worksheet column `column` (counting from 1) exists.
void require_sheet_column(Py_ssize_t column);

// The column definitions as one walk of `columns` gives them, to be used for the header, every
// row and the widths alike.
std::vector<Ref> column_snapshot(PyObject* columns);

// Writes the workbook through `save` into a new temporary file beside `output_path`, then renames
// it over the target: a failing save leaves neither a truncated workbook nor a stray file, and an
// existing workbook survives. Errors of the final steps name the output path as the caller gave it.
void save_atomically(PyObject* output_path, const std::function<void(AtomicFile&)>& save);

// `SellerSpriteExportResult(path=str(resolved), filename=resolved.name, url=resolved.as_uri())`.
Ref export_result(XlsxState& state, PyObject* module, PyObject* output_path);

}  // namespace tarvik::xlsx
