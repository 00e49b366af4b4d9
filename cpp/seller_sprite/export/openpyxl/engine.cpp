// The openpyxl engine: column definitions, styled header, one workbook row per data row, frozen
// header, widths, the optional word sheet, then an atomic save through the writer's own save.
#include "seller_sprite/export/openpyxl/engine.hpp"

#include <vector>

#include "common/args.hpp"
#include "common/gc_pause.hpp"
#include "seller_sprite/export/openpyxl/word_sheet.hpp"
#include "seller_sprite/export/openpyxl/writer.hpp"
#include "seller_sprite/export/sheets/titles.hpp"
#include "seller_sprite/export/values/cell_values.hpp"
#include "seller_sprite/export/values/transforms.hpp"

namespace tarvik::xlsx {

namespace {

// Fetches the openpyxl callables, builds the workbook in memory from a list of row dicts, then
// saves it under a temporary path that is committed to the target. The column definitions are
// settled once and walked for the header cells, the data cells and the widths, and a column's
// position in the walk gives its sheet column each time. The header takes sheet row 1, so data
// starts at row 2. An error on the way leaves the export before the commit, and a half-filled
// workbook is not saved.
struct Writer {
  Ref workbook;
  Ref font;
  Ref pattern_fill;
  Ref get_column_letter;
};

// Raises module.SellerSpriteConfigError(message) with the pending error as its cause.
[[noreturn]] void raise_config_error(XlsxState& state, PyObject* module, const char* message) {
  // The import error is taken off the interpreter first, because the calls that build the new
  // exception must not run with an error already set.
  Ref cause = take_pending_exception();
  Ref error_type = get_attr(module, TARVIK_NAME_IN(state, "SellerSpriteConfigError"));
  Ref text = Ref::steal(PyUnicode_FromString(message));
  Ref error = Ref::steal(PyObject_CallOneArg(error_type.get(), text.get()));
  // PyErr_SetRaisedException takes over the reference, hence release. The import error is pending
  // again so that the next call can chain from it.
  PyErr_SetRaisedException(cause.release());
  raise_from_pending(std::move(error));
}

Writer obtain_writer(XlsxState& state, PyObject* module) {
  try {
    Writer writer;
    writer.workbook = import_from("openpyxl", TARVIK_NAME_IN(state, "Workbook"));
    writer.font = import_from("openpyxl.styles", TARVIK_NAME_IN(state, "Font"));
    writer.pattern_fill = import_from("openpyxl.styles", TARVIK_NAME_IN(state, "PatternFill"));
    writer.get_column_letter = import_from("openpyxl.utils", TARVIK_NAME_IN(state, "get_column_letter"));
    return writer;
  } catch (const PyErrorSet&) {
    // Only a module that cannot be found becomes the configuration error, including one that
    // openpyxl itself fails to import. Other errors pass on unchanged.
    if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
      raise_config_error(state, module, "缺少 openpyxl 依赖，无法导出 XLSX");
    }
    throw;
  }
}

// Column numbers 1, 2, ... as ints, made once per export.
class ColumnNumbers {
 public:
  // Index 0 gives the int 1. Asking an empty table for index 2 makes 1, 2 and 3 and returns the 3.
  // The pointer is borrowed from the table and stays good when the vector grows, since only the
  // Refs move, not the ints.
  PyObject* operator[](size_t index) {
    while (numbers_.size() <= index) {
      numbers_.push_back(Ref::steal(PyLong_FromSize_t(numbers_.size() + 1)));
    }
    return numbers_[index].get();
  }

 private:
  std::vector<Ref> numbers_;
};

Ref call_keywords(PyObject* callable, std::initializer_list<PyObject*> positional,
                  std::initializer_list<std::pair<const char*, PyObject*>> keywords) {
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(positional.size())));
  Py_ssize_t index = 0;
  for (PyObject* item : positional) {
    // PyTuple_SET_ITEM steals a reference while the caller keeps its own, so each item needs an
    // extra one. The dict below takes its own references to the values.
    Py_INCREF(item);
    PyTuple_SET_ITEM(args.get(), index++, item);
  }
  Ref kwargs = Ref::steal(PyDict_New());
  for (const auto& [name, value] : keywords) check_status(PyDict_SetItemString(kwargs.get(), name, value));
  return Ref::steal(PyObject_Call(callable, args.get(), kwargs.get()));
}

}  // namespace

Ref export_rows_openpyxl(XlsxState& state, const BookRequest& book, PyObject* rows) {
  PyObject* const module = book.module;
  PyObject* const output_path = book.output_path;
  PyObject* const site = book.site;
  // Comes before the directory is made, so a missing openpyxl leaves nothing behind on disk.
  Writer writer = obtain_writer(state, module);
  // Bound to a local, so it lasts through the cell loops and the save and ends on an error as
  // well.
  const GcPause pause;

  make_parent_directory(state, output_path);
  Ref columns = book_columns(state, book, rows);

  Ref workbook = Ref::steal(PyObject_CallNoArgs(writer.workbook.get()));
  Ref sheet = get_attr(workbook.get(), TARVIK_NAME_IN(state, "active"));
  {
    Ref safe_title = book_title(state, book, PyList_GET_SIZE(rows));
    Ref title = legal_sheet_name(state, safe_title.get());
    set_attr(sheet.get(), TARVIK_NAME_IN(state, "title"), title.get());
  }

  Ref header_fill = call_keywords(writer.pattern_fill.get(), {TARVIK_NAME_IN(state, "solid")},
                                  {{"fgColor", TARVIK_NAME_IN(state, "EAF2F8")}});
  Ref header_font = bold_default_font(state, writer.font.get());

  // What no worksheet can hold is refused before any cell is made.
  require_sheet_row(PyList_GET_SIZE(rows) + 1);
  // The word sheet has a header too: 3 entries end at sheet row 4. Testing here stops an overlong
  // word list before the main sheet is filled.
  if (book.word_sheet_rows != nullptr) require_sheet_row(PyList_GET_SIZE(book.word_sheet_rows) + 1);

  ColumnNumbers numbers;
  Ref one = Ref::steal(PyLong_FromLong(1));
  walk_columns(columns.get(), [&](size_t index, PyObject* column) {
    require_sheet_column(static_cast<Py_ssize_t>(index) + 1);
    Ref title = get_attr(column, TARVIK_NAME_IN(state, "title"));
    Ref text = fit_cell_text(title.get());
    Ref cell = sheet_cell(state, sheet.get(), one.get(), numbers[index], writer_text(state, text.get()).get());
    // Assigning the value makes the writer infer the cell type, so this must follow the cell's
    // creation. It gets the plain text, as writer_text may have handed the writer a rich text
    // object instead.
    keep_text(state, cell.get(), text.get());
    set_attr(cell.get(), TARVIK_NAME_IN(state, "font"), header_font.get());
    set_attr(cell.get(), TARVIK_NAME_IN(state, "fill"), header_fill.get());
  });

  // The data cells: the hot path. The bound `cell` method is looked up once, and the number
  // format is chosen from the value just written (the writer stores numbers as they are given).
  Ref cell_method = get_attr(sheet.get(), TARVIK_NAME_IN(state, "cell"));
  // One cache per column, kept from row to row and grown as the first row meets its columns.
  std::vector<ColumnCache> caches;
  // The size is read again on each turn and the row is held by its own reference, because
  // computing a value may run Python code that changes the list.
  for (Py_ssize_t r = 0; r < PyList_GET_SIZE(rows); ++r) {
    Ref row = Ref::borrow(PyList_GET_ITEM(rows, r));
    Ref row_number = Ref::steal(PyLong_FromSsize_t(r + 2));
    walk_columns(columns.get(), [&](size_t index, PyObject* column) {
      require_sheet_column(static_cast<Py_ssize_t>(index) + 1);
      require_kind(row.get(), "row", Kind::Dict);
      if (caches.size() <= index) caches.resize(index + 1);
      // Taken only after the resize, which may move the caches and would leave an earlier
      // reference dangling.
      ColumnCache& cache = caches[index];
      // Passes the data row counted from 1: the row in sheet row 2 is given as 1.
      store_with_note(state, r + 1, cache, [&] {
        Ref value = column_value(state, module, row.get(), column, site, cache);
        Ref stored = fit_cell_text(cell_value(state, value.get()).get());
        require_holdable_number(stored.get());
        Ref cell = bound_cell(state, cell_method.get(), row_number.get(), numbers[index],
                              writer_text(state, stored.get()).get());
        keep_text(state, cell.get(), stored.get());
        apply_number_format_for(state, cell.get(), stored.get());
      });
    });
  }

  // Freezing at A2 keeps what lies above that cell in view, which is row 1, and no column.
  set_attr(sheet.get(), TARVIK_NAME_IN(state, "freeze_panes"), TARVIK_NAME_IN(state, "A2"));

  walk_columns(columns.get(), [&](size_t index, PyObject* column) {
    Ref title = get_attr(column, TARVIK_NAME_IN(state, "title"));
    const long width = column_width(state, title.get());
    // Index 0 is column 1, letter A; index 27 is column 28, letters AB.
    Ref letter = Ref::steal(PyObject_CallOneArg(writer.get_column_letter.get(), numbers[index]));
    set_column_width(state, sheet.get(), letter.get(), width);
  });

  if (book.word_sheet_rows != nullptr) add_word_sheet(state, workbook.get(), book.word_sheet_rows);

  // The workbook is written to the temporary path only. If save raises, the commit inside
  // save_atomically is not reached.
  save_atomically(output_path, [&](AtomicFile& file) {
    Ref temp_text = file.temp_path_text();
    Ref saved = Ref::steal(PyObject_CallMethodOneArg(workbook.get(), TARVIK_NAME_IN(state, "save"), temp_text.get()));
  });

  return export_result(state, module, output_path);
}

}  // namespace tarvik::xlsx
