// The word sheet through openpyxl (also the module function _add_high_frequency_sheet): word,
// frequency and share per row, in bold-headed columns.
#include "seller_sprite/export/openpyxl/word_sheet.hpp"

#include "common/args.hpp"
#include "seller_sprite/export/openpyxl/writer.hpp"
#include "seller_sprite/export/sheets/word_sheet.hpp"
#include "seller_sprite/export/values/cell_values.hpp"

namespace tarvik::xlsx {

namespace {

// Fills a three-column sheet in a workbook that the caller owns and saves. Three shared ints serve
// as column numbers, and the 1 is also the header's row number. Each entry is turned into a word,
// a frequency and a share, fitted to what a cell can hold, written from row 2 on, and its two
// numeric cells are then formatted. Widths are fixed rather than worked out from the titles.
Ref small_int(long number) { return Ref::steal(PyLong_FromLong(number)); }

}  // namespace

// The sheet joins the workbook before its first cell is written, so an error midway leaves it
// there partly filled. The rows are read with unchecked list macros and must be a real list.
void add_word_sheet(XlsxState& state, PyObject* workbook, PyObject* rows) {
  Ref font_type = import_from("openpyxl.styles", TARVIK_NAME_IN(state, "Font"));
  Ref sheet = Ref::steal(PyObject_CallMethodOneArg(workbook, TARVIK_NAME_IN(state, "create_sheet"),
                                                   TARVIK_NAME_IN(state, "Unique Words")));
  Ref one = small_int(1);
  Ref two = small_int(2);
  Ref three = small_int(3);
  // Borrowed pointers, valid because the three Refs above live until the function returns.
  PyObject* columns[] = {one.get(), two.get(), three.get()};
  PyObject* headers[] = {TARVIK_NAME_IN(state, "词语"), TARVIK_NAME_IN(state, "出现频次"),
                         TARVIK_NAME_IN(state, "百分比")};
  for (int i = 0; i < 3; ++i) {
    Ref cell = sheet_cell(state, sheet.get(), one.get(), columns[i], headers[i]);
    Ref font = bold_default_font(state, font_type.get());
    set_attr(cell.get(), TARVIK_NAME_IN(state, "font"), font.get());
  }
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(rows); ++index) {
    Ref item = Ref::borrow(PyList_GET_ITEM(rows, index));
    // Index 0 goes to sheet row 2, below the header.
    Ref row_number = Ref::steal(PyLong_FromSsize_t(index + 2));
    // Serves the three columns of the current row. The value is written first and keep_text
    // corrects the type afterwards, since writing the value sets the type again.
    auto write = [&](PyObject* column, const Ref& value) {
      Ref cell = sheet_cell(state, sheet.get(), row_number.get(), column, writer_text(state, value.get()).get());
      keep_text(state, cell.get(), value.get());
    };
    Ref word = fit_cell_text(word_of(state, item.get()).get());
    write(one.get(), word);
    Ref frequency = fit_cell_text(frequency_of(state, item.get()).get());
    require_holdable_number(frequency.get());
    write(two.get(), frequency);
    Ref share = fit_cell_text(share_of(state, item.get()).get());
    require_holdable_number(share.get());
    write(three.get(), share);
    // A null value leaves the `value` keyword out, so openpyxl returns the existing cell with its
    // content untouched and only the format changes.
    apply_number_format(state, sheet_cell(state, sheet.get(), row_number.get(), two.get(), nullptr).get());
    apply_number_format(state, sheet_cell(state, sheet.get(), row_number.get(), three.get(), nullptr).get());
  }
  set_column_width(state, sheet.get(), TARVIK_NAME_IN(state, "A"), 24);
  set_column_width(state, sheet.get(), TARVIK_NAME_IN(state, "B"), 14);
  set_column_width(state, sheet.get(), TARVIK_NAME_IN(state, "C"), 14);
}

}  // namespace tarvik::xlsx
