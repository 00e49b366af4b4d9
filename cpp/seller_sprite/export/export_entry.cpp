// export_rows_to_xlsx: the engine named by the caller, over one book request.
#include "seller_sprite/export/export_entry.hpp"

#include "common/errors.hpp"
#include "seller_sprite/export/native/native_export.hpp"
#include "seller_sprite/export/openpyxl/engine.hpp"
#include "seller_sprite/export/sheets/book.hpp"

namespace tarvik::xlsx {

// Settles the engine name first, so a bad one raises ValueError before book_request runs; both
// engines then receive the same request and rows.
Ref export_rows_to_xlsx(XlsxState& state, PyObject* module, PyObject* rows, PyObject* output_path, PyObject* scenario,
                        PyObject* site, PyObject* period, PyObject* params, PyObject* word_sheet_rows,
                        PyObject* engine) {
  // `engine` must be NULL or a str, as the comparison requires a str object. NULL leaves `native`
  // false and skips the check below, selecting openpyxl. Matching is exact: "Native" is rejected.
  const bool native = engine != nullptr && PyUnicode_CompareWithASCIIString(engine, "native") == 0;
  if (engine != nullptr && !native && PyUnicode_CompareWithASCIIString(engine, "openpyxl") != 0) {
    // The repr keeps the quotes, so csv appears as 'csv', like the two accepted names in the
    // message.
    Ref shown = Ref::steal(PyObject_Repr(engine));
    raise_with_message(PyExc_ValueError, text("engine 只能是 'openpyxl' 或 'native'，而不是 ", shown).get());
  }
  const BookRequest book = book_request(state, module, output_path, scenario, site, period, params, word_sheet_rows);
  return native ? export_rows_native(state, book, rows) : export_rows_openpyxl(state, book, rows);
}

}  // namespace tarvik::xlsx
