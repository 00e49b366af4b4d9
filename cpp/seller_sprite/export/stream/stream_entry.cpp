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
#include "seller_sprite/export/native/native_export.hpp"
#include "seller_sprite/export/sheets/book.hpp"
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
      fd_ = open_released(PyBytes_AS_STRING(path.get()), source);
      owned_ = true;
    }
    struct stat status;
    int error = fstat(fd_, &status) != 0 ? errno : 0;
    // The rows are read twice, from offsets: a pipe or a terminal cannot be read that way.
    if (error == 0 && !S_ISREG(status.st_mode)) error = S_ISDIR(status.st_mode) ? EISDIR : ESPIPE;
    if (error != 0) {
      if (owned_) close(fd_);
      raise_os_error(error, source);
    }
  }
  JsonSource(const JsonSource&) = delete;
  JsonSource& operator=(const JsonSource&) = delete;
  ~JsonSource() {
    if (owned_) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  // Opens `path` with the interpreter released (a FIFO waits there for its writer), retrying
  // after a signal whose handler does not raise.
  static int open_released(const char* path, PyObject* shown) {
    for (;;) {
      int fd = -1;
      int error = 0;
      Py_BEGIN_ALLOW_THREADS;
      fd = open(path, O_RDONLY | O_CLOEXEC);
      error = errno;
      Py_END_ALLOW_THREADS;
      if (fd >= 0) return fd;
      if (error != EINTR) raise_os_error(error, shown);
      if (PyErr_CheckSignals() < 0) throw_error_set();
    }
  }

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

}  // namespace

Ref export_row_stream(XlsxState& state, PyObject* module, PyObject* source, PyObject* output_path, PyObject* scenario,
                      PyObject* site, PyObject* period, PyObject* params, PyObject* word_sheet_rows,
                      PyObject* rows_path, PyObject* progress) {
  if (rows_path == Py_None) rows_path = nullptr;
  if (progress == Py_None) progress = nullptr;
  const BookRequest book = book_request(state, module, output_path, scenario, site, period, params, word_sheet_rows);
  const GcPause pause;

  JsonSource file(source);
  JsonRowReader reader(file.fd());
  // The scenario's columns first: without any, the first pass also collects the rows' fields.
  Ref own_columns = scenario_columns(state, book);
  const bool derive = !truthy(own_columns.get());
  const RowsScan scan = reader.scan(derive, rows_path);
  reader.check_shape(scan);

  make_parent_directory(state, output_path);
  const std::vector<Ref> columns =
      column_snapshot(derive ? columns_of_fields(state, module, scan.fields.get()).get() : own_columns.get());
  Ref title = book_title(state, book, scan.count);
  std::optional<ListRows> word_sheet_source;
  if (book.word_sheet_rows != nullptr) word_sheet_source.emplace(book.word_sheet_rows);
  reader.begin_rows(scan);
  JsonRows rows(reader, scan.count, progress);
  Ref result = write_native_workbook(state, {module, output_path, book.site, title.get(), &columns, &rows,
                                             word_sheet_source ? &*word_sheet_source : nullptr});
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
  reader.begin_rows(scan);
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
    reader.begin_rows(scan);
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
