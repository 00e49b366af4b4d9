// The book request every road settles first, and the steps both engines share.
#include "seller_sprite/export/sheets/book.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/args.hpp"
#include "seller_sprite/export/sheets/titles.hpp"
#include "seller_sprite/export/values/cell_values.hpp"

namespace tarvik::xlsx {

// Settles the options of one export in a BookRequest and supplies the steps around the cell
// writing: title, columns, target directory, size limits, atomic save and result. The request
// comes first, as the title and column steps read from it. It holds params through a Ref, while
// the other objects go in as bare pointers that the caller must keep alive. Saving has to precede
// the result, which only describes the path and does not look at the file's content.
BookRequest book_request(XlsxState& state, PyObject* module, PyObject* output_path, PyObject* scenario, PyObject* site,
                         PyObject* period, PyObject* params, PyObject* word_sheet_rows) {
  // Null, None and an empty params all end as a fresh empty dict, so later code can use params
  // without a null test.
  const bool has_params = params != nullptr && params != Py_None && truthy(params);
  // The list macro is reached only after null and None are ruled out, and it needs a real list. An
  // empty list becomes null, which means no word sheet.
  const bool has_word_sheet =
      word_sheet_rows != nullptr && word_sheet_rows != Py_None && PyList_GET_SIZE(word_sheet_rows) > 0;
  // Only a null site or period takes the default; None is passed on as it is.
  return BookRequest{
      module,
      output_path,
      scenario,
      site != nullptr ? site : TARVIK_NAME_IN(state, "US"),
      period != nullptr ? period : TARVIK_NAME_IN(state, "30d"),
      has_params ? Ref::borrow(params) : Ref::steal(PyDict_New()),
      has_word_sheet ? word_sheet_rows : nullptr,
  };
}

Ref book_title(XlsxState& state, const BookRequest& book, Py_ssize_t row_count) {
  return main_sheet_title(state, book.scenario, book.site, book.period, book.params.get(), row_count);
}

Ref scenario_columns(XlsxState& state, const BookRequest& book) {
  // Looked up on the module at each call, so a function replaced there from Python takes effect.
  Ref for_scenario = get_attr(book.module, TARVIK_NAME_IN(state, "columns_for_scenario"));
  return call(for_scenario.get(), book.scenario, book.site);
}

void make_parent_directory(XlsxState& state, PyObject* output_path) {
  Ref parent = get_attr(output_path, TARVIK_NAME_IN(state, "parent"));
  PyObject* const keywords = TARVIK_CACHED_IN(state, [&] {
    return Ref::steal(PyTuple_Pack(2, TARVIK_NAME_IN(state, "parents"), TARVIK_NAME_IN(state, "exist_ok")));
  });
  // The first entry is the object whose mkdir is called and the only positional one. The two True
  // values match the keyword tuple in order: parents, then exist_ok, so an existing directory is
  // no error.
  PyObject* args[] = {parent.get(), Py_True, Py_True};
  Ref made = Ref::steal(
      PyObject_VectorcallMethod(TARVIK_NAME_IN(state, "mkdir"), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

Ref book_columns(XlsxState& state, const BookRequest& book, PyObject* rows) {
  Ref columns = scenario_columns(state, book);
  // An empty column list from the scenario falls back to the fields found in the rows.
  if (truthy(columns.get())) return columns;
  Ref fields = collect_fields(state, rows);
  return columns_of_fields(state, book.module, fields.get());
}

Ref columns_of_fields(XlsxState& state, PyObject* module, PyObject* fields) {
  Ref derived = Ref::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i) {
    Ref field = Ref::borrow(PyList_GET_ITEM(fields, i));
    Ref export_column = get_attr(module, TARVIK_NAME_IN(state, "ExportColumn"));
    // The field name serves as both arguments: a field "price" gives ExportColumn("price",
    // "price").
    Ref column = call(export_column.get(), field.get(), field.get());
    check_status(PyList_Append(derived.get(), column.get()));
  }
  return derived;
}

void require_sheet_row(Py_ssize_t row) {
  // The limit itself is allowed and one more is refused. Callers pass the last sheet row they
  // need, header included.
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

// Each column is held by its own reference, so later changes to the source list neither alter nor
// free what the snapshot holds.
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
  // Points into the bytes object, which must outlive the stat call.
  const char* path = PyBytes_AS_STRING(encoded.get());
  struct stat target;
  int error = 0;
  // stat follows links, so a link is judged by what it points to, and a loop of links fails here.
  const int result = stat(path, &target);
  // Saved at once, because later calls may overwrite errno.
  if (result != 0) error = errno;
  if (result != 0 && (error == ENOENT || error == ENOTDIR)) return;  // a new file, or the writer's own error
  if (result != 0) raise_os_error(error, text);
  if (S_ISREG(target.st_mode)) return;
  Ref message = Ref::steal(PyUnicode_FromString(S_ISDIR(target.st_mode) ? "Is a directory" : "Not a regular file"));
  Ref number = Ref::steal(PyLong_FromLong(S_ISDIR(target.st_mode) ? EISDIR : EINVAL));
  Ref exception = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_OSError, number.get(), message.get(), text, nullptr));
  // OSError picks a subclass from the number, for example IsADirectoryError for EISDIR, so the
  // type is read from the object made.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  throw_error_set();
}

}  // namespace

void save_atomically(PyObject* output_path, const std::function<void(AtomicFile&)>& save) {
  // One string serves both checks and the file, so they cannot disagree about the path.
  Ref text = Ref::steal(PyObject_Str(output_path));
  require_regular_target(text.get());
  AtomicFile file(text.get(), ".tarvik-export-");
  // An exception from the callback or from the second check skips the commit.
  save(file);
  require_regular_target(text.get());  // nothing else took the name meanwhile
  file.commit();
}

Ref export_result(XlsxState& state, PyObject* module, PyObject* output_path) {
  // Path, name and URL all come from the resolved path and so agree. as_uri also needs it, since
  // it refuses a relative path. For a link, they name its target.
  Ref resolved = Ref::steal(PyObject_CallMethodNoArgs(output_path, TARVIK_NAME_IN(state, "resolve")));
  Ref path_text = Ref::steal(PyObject_Str(resolved.get()));
  Ref filename = get_attr(resolved.get(), TARVIK_NAME_IN(state, "name"));
  Ref url = Ref::steal(PyObject_CallMethodNoArgs(resolved.get(), TARVIK_NAME_IN(state, "as_uri")));
  Ref result_type = get_attr(module, TARVIK_NAME_IN(state, "SellerSpriteExportResult"));
  PyObject* const keywords = TARVIK_CACHED_IN(state, [&] {
    return Ref::steal(PyTuple_Pack(3, TARVIK_NAME_IN(state, "path"), TARVIK_NAME_IN(state, "filename"),
                                   TARVIK_NAME_IN(state, "url")));
  });
  // The empty first slot lets the callee use the place before the arguments, as the offset flag
  // permits. There are no positional arguments; the three values follow the order of the keyword
  // tuple.
  PyObject* args[] = {nullptr, path_text.get(), filename.get(), url.get()};
  return Ref::steal(PyObject_Vectorcall(result_type.get(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

}  // namespace tarvik::xlsx
