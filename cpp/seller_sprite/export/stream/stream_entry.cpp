// Exports rows read straight from a JSON file: the document is checked in a first pass, then the
// rows are built one at a time and handed to the native engine, so memory does not grow with
// the number of rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "common/args.hpp"
#include "common/atomic_file.hpp"
#include "common/gc_pause.hpp"
#include "seller_sprite/export/export_entry.hpp"
#include "seller_sprite/export/native/native_export.hpp"
#include "seller_sprite/export/openpyxl/writer.hpp"
#include "seller_sprite/export/sheets/titles.hpp"
#include "seller_sprite/export/stream/json_rows.hpp"
#include "seller_sprite/export/stream/stream_entry.hpp"

namespace tarvik::xlsx {

namespace {

constexpr Py_ssize_t kProgressEvery = 4096;

// The JSON file to read: a path (opened and closed here) or a descriptor of the caller's.
class JsonSource {
 public:
  explicit JsonSource(PyObject* source) {
    if (PyLong_CheckExact(source)) {
      const long fd = PyLong_AsLong(source);
      if (fd == -1 && PyErr_Occurred()) throw_error_set();
      if (fd < 0 || fd > INT_MAX) raise(PyExc_ValueError, "source: not a file descriptor");
      fd_ = static_cast<int>(fd);
    } else {
      PyObject* encoded = nullptr;
      if (PyUnicode_FSConverter(source, &encoded) == 0) throw_error_set();
      Ref path = Ref::steal(encoded);
      fd_ = open(PyBytes_AS_STRING(path.get()), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) raise_os_error(errno, source);
      owned_ = true;
    }
    struct stat status;
    if (fstat(fd_, &status) != 0) raise_os_error(errno, source);
    // The rows are read twice, from offsets: a pipe or a terminal cannot be read that way.
    if (!S_ISREG(status.st_mode)) raise_os_error(S_ISDIR(status.st_mode) ? EISDIR : ESPIPE, source);
  }
  JsonSource(const JsonSource&) = delete;
  JsonSource& operator=(const JsonSource&) = delete;
  ~JsonSource() {
    if (owned_) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// The rows of the reader for the engine, with `progress(done, total)` called now and then.
class JsonRows final : public RowSource {
 public:
  JsonRows(JsonRowReader& reader, Py_ssize_t count, PyObject* progress)
      : reader_(reader), count_(count), progress_(progress) {}

  Ref next() override {
    Ref row = reader_.next_row();
    if (row && ++done_ % kProgressEvery == 0) report();
    return row;
  }
  Py_ssize_t known_count() const override { return count_; }

  void report() {
    if (progress_ == nullptr) return;
    Ref done = Ref::steal(PyLong_FromSsize_t(done_));
    Ref total = Ref::steal(PyLong_FromSsize_t(count_));
    call(progress_, done.get(), total.get());
  }

 private:
  JsonRowReader& reader_;
  Py_ssize_t count_;
  PyObject* progress_;
  Py_ssize_t done_ = 0;
};

// Adds the first segment of the field path `path` (what the row itself is asked for).
void add_top_field(PyObject* wanted, PyObject* path) {
  const Py_ssize_t dot = PyUnicode_FindChar(path, '.', 0, PyUnicode_GET_LENGTH(path), 1);
  if (dot == -2) throw_error_set();
  if (dot < 0) {
    check_status(PySet_Add(wanted, path));
    return;
  }
  Ref head = Ref::steal(PyUnicode_Substring(path, 0, dot));
  check_status(PySet_Add(wanted, head.get()));
}

void add_names(PyObject* wanted, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    check_status(PySet_Add(wanted, text.get()));
  }
}

// The top-level fields of a row that the export reads for `columns`: each column's source and
// fallback, and the fields the link and bid-range transforms read beside the value. Empty when
// that cannot be known for certain (a column of another kind, an attribute that is not text):
// the rows are then built whole.
Ref fields_read(XlsxState& state, const std::vector<Ref>& columns) {
  Ref column_type = import_from("tarvik.seller_sprite.export.columns", TARVIK_NAME_IN(state, "ExportColumn"));
  Ref wanted = Ref::steal(PySet_New(nullptr));
  for (const Ref& column : columns) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(column.get())) != column_type.get()) return {};
    Ref source = get_attr(column.get(), TARVIK_NAME_IN(state, "source"));
    Ref fallback = get_attr(column.get(), TARVIK_NAME_IN(state, "fallback"));
    Ref transform = get_attr(column.get(), TARVIK_NAME_IN(state, "transform"));
    for (PyObject* path : {source.get(), fallback.get()}) {
      if (path == Py_None) continue;
      if (!PyUnicode_CheckExact(path)) return {};
      if (PyUnicode_GET_LENGTH(path) > 0 || path == source.get()) add_top_field(wanted.get(), path);
    }
    if (transform.get() == Py_None) continue;
    if (!PyUnicode_CheckExact(transform.get())) return {};
    if (PyUnicode_CompareWithASCIIString(transform.get(), "amazonProductUrl") == 0 ||
        PyUnicode_CompareWithASCIIString(transform.get(), "amazonSellerUrl") == 0) {
      add_names(wanted.get(), {"station", "marketId", "asin"});
    } else if (PyUnicode_CompareWithASCIIString(transform.get(), "bidRange") == 0) {
      add_names(wanted.get(), {"bidMin", "bidMax"});
    }
  }
  return wanted;
}

}  // namespace

Ref export_row_stream(XlsxState& state, PyObject* module, PyObject* source, PyObject* output_path, PyObject* scenario,
                      PyObject* site, PyObject* period, PyObject* params, PyObject* high_frequency_rows,
                      PyObject* rows_path, PyObject* progress) {
  if (rows_path == Py_None) rows_path = nullptr;
  if (site == nullptr) site = TARVIK_NAME_IN(state, "US");
  if (period == nullptr) period = TARVIK_NAME_IN(state, "30d");
  if (progress == Py_None) progress = nullptr;
  const GcPause pause;

  JsonSource file(source);
  JsonRowReader reader(file.fd());
  // The scenario's columns first: without any, the first pass also collects the rows' fields.
  Ref for_scenario = get_attr(module, TARVIK_NAME_IN(state, "columns_for_scenario"));
  Ref scenario_columns = call(for_scenario.get(), scenario, site);
  const bool derive = !truthy(scenario_columns.get());
  const RowsScan scan = reader.scan(derive, rows_path);
  reader.check_shape(scan);

  make_parent_directory(state, output_path);
  std::vector<Ref> columns;
  if (derive) {
    Ref export_column = get_attr(module, TARVIK_NAME_IN(state, "ExportColumn"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scan.fields.get()); ++i) {
      Ref field = Ref::borrow(PyList_GET_ITEM(scan.fields.get(), i));
      columns.push_back(call(export_column.get(), field.get(), field.get()));
    }
  } else {
    columns = column_snapshot(scenario_columns.get());
  }
  Ref wanted = derive ? Ref() : fields_read(state, columns);

  Ref title;
  {
    Ref title_params =
        params != nullptr && params != Py_None && truthy(params) ? Ref::borrow(params) : Ref::steal(PyDict_New());
    title = main_sheet_title(state, scenario, site, period, title_params.get(), scan.count);
  }
  std::optional<ListSnapshotRows> word_source;
  if (high_frequency_rows != nullptr && high_frequency_rows != Py_None && PyList_GET_SIZE(high_frequency_rows) > 0) {
    word_source.emplace(high_frequency_rows);
  }
  reader.begin_rows(scan, wanted.get());
  JsonRows rows(reader, scan.count, progress);
  Ref result = write_native_workbook(
      state, {module, output_path, site, title.get(), &columns, &rows, word_source ? &*word_source : nullptr});
  rows.report();
  return result;
}

Ref read_json_rows(PyObject* source, PyObject* rows_path) {
  if (rows_path == Py_None) rows_path = nullptr;
  const GcPause pause;
  JsonSource file(source);
  JsonRowReader reader(file.fd());
  const RowsScan scan = reader.scan(false, rows_path);
  reader.check_shape(scan);
  reader.begin_rows(scan, nullptr);
  Ref rows = Ref::steal(PyList_New(0));
  while (Ref row = reader.next_row()) check_status(PyList_Append(rows.get(), row.get()));
  return rows;
}

Ref scan_json_rows(PyObject* source, PyObject* rows_path, PyObject* sample) {
  if (rows_path == Py_None) rows_path = nullptr;
  Py_ssize_t wanted_rows = 5;
  if (sample != nullptr) {
    if (!PyLong_Check(sample) || PyBool_Check(sample)) raise(PyExc_TypeError, "sample: an int is required");
    wanted_rows = PyLong_AsSsize_t(sample);
    if (wanted_rows == -1 && PyErr_Occurred()) throw_error_set();
    if (wanted_rows < 0) raise(PyExc_ValueError, "sample: must not be negative");
  }
  const GcPause pause;
  JsonSource file(source);
  JsonRowReader reader(file.fd());
  const RowsScan scan = reader.scan(true, rows_path);
  reader.check_shape(scan);
  Ref rows = Ref::steal(PyList_New(0));
  if (wanted_rows > 0 && scan.count > 0) {
    reader.begin_rows(scan, nullptr);
    for (Py_ssize_t i = 0; i < wanted_rows && i < scan.count; ++i) {
      Ref row = reader.next_row();
      check_status(PyList_Append(rows.get(), row.get()));
    }
  }
  Ref count = Ref::steal(PyLong_FromSsize_t(scan.count));
  return Ref::steal(Py_BuildValue("{s:O,s:O,s:O,s:O}", "count", count.get(), "fields", scan.fields.get(), "rows",
                                  rows.get(), "rows_path", scan.path.get()));
}

}  // namespace tarvik::xlsx
