// export_rows_to_xlsx: column definitions, styled header, one workbook row per data row,
// frozen header, widths, the optional word sheet, then an atomic save.
#include "seller_sprite/export/export_entry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/atomic_file.hpp"
#include "common/gc_pause.hpp"
#include "seller_sprite/export/native/native_export.hpp"
#include "seller_sprite/export/openpyxl/writer.hpp"
#include "seller_sprite/export/sheets/titles.hpp"
#include "seller_sprite/export/sheets/word_sheet.hpp"
#include "seller_sprite/export/values/cell_values.hpp"
#include "seller_sprite/export/values/transforms.hpp"

namespace tarvik::xlsx {

namespace {

struct Writer {
  Ref workbook;
  Ref font;
  Ref pattern_fill;
  Ref get_column_letter;
};

// Raises module.SellerSpriteConfigError(message) with the pending error as its cause.
[[noreturn]] void raise_config_error(XlsxState& state, PyObject* module, const char* message) {
  Ref cause = take_pending_exception();
  Ref error_type = get_attr(module, TARVIK_NAME_IN(state, "SellerSpriteConfigError"));
  Ref text = Ref::steal(PyUnicode_FromString(message));
  Ref error = Ref::steal(PyObject_CallOneArg(error_type.get(), text.get()));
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
    if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
      raise_config_error(state, module, "缺少 openpyxl 依赖，无法导出 XLSX");
    }
    throw;
  }
}

// Column numbers 1, 2, ... as ints, made once per export.
class ColumnNumbers {
 public:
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
    Py_INCREF(item);
    PyTuple_SET_ITEM(args.get(), index++, item);
  }
  Ref kwargs = Ref::steal(PyDict_New());
  for (const auto& [name, value] : keywords) check_status(PyDict_SetItemString(kwargs.get(), name, value));
  return Ref::steal(PyObject_Call(callable, args.get(), kwargs.get()));
}

Ref export_rows(XlsxState& state, PyObject* module, PyObject* rows, PyObject* output_path, PyObject* scenario,
                PyObject* site, PyObject* period, PyObject* params, PyObject* high_frequency_rows) {
  Writer writer = obtain_writer(state, module);
  const GcPause pause;

  make_parent_directory(state, output_path);
  Ref columns = export_columns(state, module, rows, scenario, site);

  Ref workbook = Ref::steal(PyObject_CallNoArgs(writer.workbook.get()));
  Ref sheet = get_attr(workbook.get(), TARVIK_NAME_IN(state, "active"));
  {
    Ref title_params = params != nullptr && truthy(params) ? Ref::borrow(params) : Ref::steal(PyDict_New());
    Ref safe_title = main_sheet_title(state, scenario, site, period, title_params.get(), PyList_GET_SIZE(rows));
    Ref title = legal_sheet_name(state, safe_title.get());
    set_attr(sheet.get(), TARVIK_NAME_IN(state, "title"), title.get());
  }

  Ref header_fill = call_keywords(writer.pattern_fill.get(), {TARVIK_NAME_IN(state, "solid")},
                                  {{"fgColor", TARVIK_NAME_IN(state, "EAF2F8")}});
  Ref header_font = bold_default_font(state, writer.font.get());

  // What no worksheet can hold is refused before any cell is made.
  require_sheet_row(PyList_GET_SIZE(rows) + 1);
  const bool words = high_frequency_rows != nullptr && high_frequency_rows != Py_None;
  if (words) require_sheet_row(PyList_GET_SIZE(high_frequency_rows) + 1);

  ColumnNumbers numbers;
  Ref one = Ref::steal(PyLong_FromLong(1));
  walk_columns(columns.get(), [&](size_t index, PyObject* column) {
    require_sheet_column(static_cast<Py_ssize_t>(index) + 1);
    Ref title = get_attr(column, TARVIK_NAME_IN(state, "title"));
    Ref text = fit_cell_text(title.get());
    Ref cell = sheet_cell(state, sheet.get(), one.get(), numbers[index], writer_text(state, text.get()).get());
    keep_text(state, cell.get(), text.get());
    set_attr(cell.get(), TARVIK_NAME_IN(state, "font"), header_font.get());
    set_attr(cell.get(), TARVIK_NAME_IN(state, "fill"), header_fill.get());
  });

  // The data cells: the hot path. The bound `cell` method is looked up once, and the number
  // format is chosen from the value just written (the writer stores numbers as they are given).
  Ref cell_method = get_attr(sheet.get(), TARVIK_NAME_IN(state, "cell"));
  std::vector<ColumnCache> caches;
  for (Py_ssize_t r = 0; r < PyList_GET_SIZE(rows); ++r) {
    Ref row = Ref::borrow(PyList_GET_ITEM(rows, r));
    Ref row_number = Ref::steal(PyLong_FromSsize_t(r + 2));
    walk_columns(columns.get(), [&](size_t index, PyObject* column) {
      require_sheet_column(static_cast<Py_ssize_t>(index) + 1);
      require_kind(row.get(), "row", Kind::Dict);
      if (caches.size() <= index) caches.resize(index + 1);
      Ref value = column_value(state, module, row.get(), column, site, caches[index]);
      Ref stored = fit_cell_text(cell_value(state, value.get()).get());
      require_holdable_number(stored.get());
      Ref cell = bound_cell(state, cell_method.get(), row_number.get(), numbers[index],
                            writer_text(state, stored.get()).get());
      keep_text(state, cell.get(), stored.get());
      apply_number_format_for(state, cell.get(), stored.get());
    });
  }

  set_attr(sheet.get(), TARVIK_NAME_IN(state, "freeze_panes"), TARVIK_NAME_IN(state, "A2"));

  walk_columns(columns.get(), [&](size_t index, PyObject* column) {
    Ref title = get_attr(column, TARVIK_NAME_IN(state, "title"));
    const long width = column_width(state, title.get());
    Ref letter = Ref::steal(PyObject_CallOneArg(writer.get_column_letter.get(), numbers[index]));
    set_column_width(state, sheet.get(), letter.get(), width);
  });

  if (high_frequency_rows != nullptr && high_frequency_rows != Py_None && PyList_GET_SIZE(high_frequency_rows) > 0) {
    add_high_frequency_sheet(state, workbook.get(), high_frequency_rows);
  }

  save_atomically(output_path, [&](AtomicFile& file) {
    Ref temp_text = file.temp_path_text();
    Ref saved = Ref::steal(PyObject_CallMethodOneArg(workbook.get(), TARVIK_NAME_IN(state, "save"), temp_text.get()));
  });

  return export_result(state, module, output_path);
}

}  // namespace

Ref export_rows_to_xlsx(XlsxState& state, PyObject* module, PyObject* rows, PyObject* output_path, PyObject* scenario,
                        PyObject* site, PyObject* period, PyObject* params, PyObject* high_frequency_rows,
                        PyObject* engine) {
  const bool native = engine != nullptr && PyUnicode_CompareWithASCIIString(engine, "native") == 0;
  if (engine != nullptr && !native && PyUnicode_CompareWithASCIIString(engine, "openpyxl") != 0) {
    Ref shown = Ref::steal(PyObject_Repr(engine));
    Ref prefix = Ref::steal(PyUnicode_FromString("engine 只能是 'openpyxl' 或 'native'，而不是 "));
    Ref message = Ref::steal(PyUnicode_Concat(prefix.get(), shown.get()));
    PyErr_SetObject(PyExc_ValueError, message.get());
    throw_error_set();
  }
  return (native ? export_rows_native : export_rows)(state, module, rows, output_path, scenario,
                                                     site != nullptr ? site : TARVIK_NAME_IN(state, "US"),
                                                     period != nullptr ? period : TARVIK_NAME_IN(state, "30d"),
                                                     params == Py_None ? nullptr : params, high_frequency_rows);
}

// ---------------------------------------------------------------------------------------------
// The steps both engines share

void make_parent_directory(XlsxState& state, PyObject* output_path) {
  Ref parent = get_attr(output_path, TARVIK_NAME_IN(state, "parent"));
  PyObject* const keywords = TARVIK_CACHED_IN(state, [&] {
    return Ref::steal(PyTuple_Pack(2, TARVIK_NAME_IN(state, "parents"), TARVIK_NAME_IN(state, "exist_ok")));
  });
  PyObject* args[] = {parent.get(), Py_True, Py_True};
  Ref made = Ref::steal(
      PyObject_VectorcallMethod(TARVIK_NAME_IN(state, "mkdir"), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

Ref export_columns(XlsxState& state, PyObject* module, PyObject* rows, PyObject* scenario, PyObject* site) {
  Ref for_scenario = get_attr(module, TARVIK_NAME_IN(state, "columns_for_scenario"));
  Ref columns = call(for_scenario.get(), scenario, site);
  if (truthy(columns.get())) return columns;
  Ref fields = collect_fields(state, rows);
  Ref derived = Ref::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.get()); ++i) {
    Ref field = Ref::borrow(PyList_GET_ITEM(fields.get(), i));
    Ref export_column = get_attr(module, TARVIK_NAME_IN(state, "ExportColumn"));
    Ref column = call(export_column.get(), field.get(), field.get());
    check_status(PyList_Append(derived.get(), column.get()));
  }
  return derived;
}

void require_sheet_row(Py_ssize_t row) {
  if (row > kSheetRows) {
    raise_format(PyExc_ValueError, "Row numbers must be between 1 and %zd. Row number supplied was %zd", kSheetRows,
                 row);
  }
}

void require_sheet_column(Py_ssize_t column) {
  if (column > kSheetColumns) {
    raise_format(PyExc_ValueError, "Column numbers must be between 1 and %zd. Column number supplied was %zd",
                 kSheetColumns, column);
  }
}

std::vector<Ref> column_snapshot(PyObject* columns) {
  std::vector<Ref> snapshot;
  walk_columns(columns, [&](size_t, PyObject* column) { snapshot.push_back(Ref::borrow(column)); });
  return snapshot;
}

namespace {

// An existing target must be a regular file (or a link to one): a FIFO, a device or a directory
// would be replaced by the rename rather than written, so it is refused and left as it is, as is
// a path that cannot be resolved (a loop of links).
void require_regular_target(PyObject* text) {
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(text));
  const char* path = PyBytes_AS_STRING(encoded.get());
  struct stat target;
  int error = 0;
  const int result = stat(path, &target);
  if (result != 0) error = errno;
  if (result != 0 && (error == ENOENT || error == ENOTDIR)) return;  // a new file, or the writer's own error
  if (result != 0) raise_os_error(error, text);
  if (S_ISREG(target.st_mode)) return;
  Ref message = Ref::steal(PyUnicode_FromString(S_ISDIR(target.st_mode) ? "Is a directory" : "Not a regular file"));
  Ref number = Ref::steal(PyLong_FromLong(S_ISDIR(target.st_mode) ? EISDIR : EINVAL));
  Ref exception = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_OSError, number.get(), message.get(), text, nullptr));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  throw_error_set();
}

}  // namespace

void save_atomically(PyObject* output_path, const std::function<void(AtomicFile&)>& save) {
  Ref text = Ref::steal(PyObject_Str(output_path));
  require_regular_target(text.get());
  AtomicFile file(text.get(), ".tarvik-export-");
  save(file);
  require_regular_target(text.get());  // nothing else took the name meanwhile
  file.commit();
}

Ref export_result(XlsxState& state, PyObject* module, PyObject* output_path) {
  Ref resolved = Ref::steal(PyObject_CallMethodNoArgs(output_path, TARVIK_NAME_IN(state, "resolve")));
  Ref path_text = Ref::steal(PyObject_Str(resolved.get()));
  Ref filename = get_attr(resolved.get(), TARVIK_NAME_IN(state, "name"));
  Ref url = Ref::steal(PyObject_CallMethodNoArgs(resolved.get(), TARVIK_NAME_IN(state, "as_uri")));
  Ref result_type = get_attr(module, TARVIK_NAME_IN(state, "SellerSpriteExportResult"));
  PyObject* const keywords = TARVIK_CACHED_IN(state, [&] {
    return Ref::steal(PyTuple_Pack(3, TARVIK_NAME_IN(state, "path"), TARVIK_NAME_IN(state, "filename"),
                                   TARVIK_NAME_IN(state, "url")));
  });
  PyObject* args[] = {nullptr, path_text.get(), filename.get(), url.get()};
  return Ref::steal(PyObject_Vectorcall(result_type.get(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

}  // namespace tarvik::xlsx
