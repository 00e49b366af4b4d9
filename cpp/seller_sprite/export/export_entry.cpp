// export_rows_to_xlsx: column definitions, styled header, one workbook row per data row,
// frozen header, widths, the optional word sheet, then an atomic save.
#include <functional>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/atomic_file.hpp"
#include "common/gc_pause.hpp"
#include "seller_sprite/export/cell_values.hpp"
#include "seller_sprite/export/export_steps.hpp"
#include "seller_sprite/export/module_functions.hpp"
#include "seller_sprite/export/native_export.hpp"
#include "seller_sprite/export/titles.hpp"
#include "seller_sprite/export/transforms.hpp"
#include "seller_sprite/export/word_sheet.hpp"
#include "seller_sprite/export/writer.hpp"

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
    Ref cell = sheet_cell(state, sheet.get(), one.get(), numbers[index], text.get());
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
      Ref cell = bound_cell(state, cell_method.get(), row_number.get(), numbers[index], stored.get());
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

PyObject* py_export_rows_to_xlsx(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_module(module, [&](XlsxState& state) {
    static const Signature<8> signature{
        "export_rows_to_xlsx",
        {kwarg("rows", Kind::List), kwarg("output_path"), kwarg("scenario", Kind::Str),
         kwarg("site", Kind::Str).with_default(), kwarg("period", Kind::Str).with_default(),
         kwarg("params", Kind::Dict).or_none().with_default(),
         kwarg("high_frequency_rows", Kind::List).or_none().with_default(), kwarg("engine", Kind::Str).with_default()}};
    const auto [rows, output_path, scenario, site, period, params, high_frequency_rows, engine] =
        signature.parse(args, nargs, kwnames);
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
  });
}

}  // namespace

PyMethodDef export_methods[] = {
    {"export_rows_to_xlsx", as_cfunction(py_export_rows_to_xlsx), kFastcallKeywords,
     "export_rows_to_xlsx(*, rows, output_path, scenario, site='US', period='30d', params=None, "
     "high_frequency_rows=None, engine='openpyxl')\n--\n\n将接口 rows 导出为 XLSX。"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarvik::xlsx
