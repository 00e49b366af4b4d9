// The native engine: the steps of the openpyxl engine in the same order (so the same values and
// the same failures), with each sheet's cells written as XML text as soon as they are computed
// and handed to the compression thread.
#include "seller_sprite/export/native/native_export.hpp"

#include <cerrno>
#include <charconv>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/interrupts.hpp"
#include "seller_sprite/export/native/cells.hpp"
#include "seller_sprite/export/native/parts.hpp"
#include "seller_sprite/export/native/zip_stream.hpp"
#include "seller_sprite/export/sheets/titles.hpp"
#include "seller_sprite/export/sheets/word_sheet.hpp"
#include "seller_sprite/export/values/cell_values.hpp"
#include "seller_sprite/export/values/transforms.hpp"

namespace tarvik::xlsx {

namespace {

using native::Bound;
using native::CellWriter;
using native::ZipStream;

constexpr int kLevel = 6;  // zlib's default, as the openpyxl engine's zip writer uses
constexpr size_t kFlush = 1 << 15;

bool lower_equals(XlsxState& state, PyObject* text, const char* expected) {
  Ref lowered = Ref::steal(PyObject_CallMethodNoArgs(text, TARVIK_NAME_IN(state, "lower")));
  return PyUnicode_Check(lowered.get()) && PyUnicode_CompareWithASCIIString(lowered.get(), expected) == 0;
}

// Sizes and offsets past this go to ZIP64 records. Tests lower it through the module attribute
// `_zip64_threshold` (absent otherwise), so the records are checked without writing 4 GiB.
uint64_t zip64_limit(PyObject* module) {
  Ref threshold = Ref::steal_or_null(PyObject_GetAttrString(module, "_zip64_threshold"));
  if (!threshold) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
    PyErr_Clear();
    return ZipStream::kZip32Limit;
  }
  const unsigned long long limit = PyLong_AsUnsignedLongLong(threshold.get());
  if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_set();
  return limit < ZipStream::kZip32Limit ? limit : ZipStream::kZip32Limit;
}

// One sheet's text on its way to the compressor, and the shared strings it adds, which go to
// the held shared-strings entry as they accumulate.
class SheetText {
 public:
  SheetText(ZipStream& zip, native::SharedStrings& strings, PyObject* filename)
      : zip_(zip), strings_(strings), filename_(filename) {
    text.reserve(kFlush + 4096);
  }
  void flush_if_full() {
    if (text.size() >= kFlush) flush();
    flush_strings_if_full();
  }
  // Called after every cell too: a row of many long texts does not gather them all first.
  void flush_strings_if_full() {
    if (strings_.pending() >= kFlush) flush_strings();
  }
  void flush() {
    zip_.write(text);
    if (const int error = zip_.error()) raise_os_error(error, filename_);
  }
  void flush_strings() {
    std::string items;
    strings_.take_new(items);
    zip_.write_held(std::move(items));
  }

  std::string text;
  PausePoints pauses;

 private:
  ZipStream& zip_;
  native::SharedStrings& strings_;
  PyObject* filename_;
};

// Every thousand rows or so: a signal handler that raises (Ctrl-C) stops the export and leaves the
// target as it was, and threads waiting for the interpreter get their turn.
void check_signals_every(PausePoints& pauses, Py_ssize_t row) {
  constexpr Py_ssize_t kPauseEvery = 1024;
  if (row % kPauseEvery == kPauseEvery - 1) pauses.pause();
}

// Appends the reference of a cell: column letters, then the row number.
void append_ref(std::string& ref, const std::string& letters, const char* row, size_t row_length) {
  ref.assign(letters);
  ref.append(row, row_length);
}

struct Workbook {
  PyObject* module;
  PyObject* site;
  const std::vector<Ref>& columns;
  RowSource& rows;
  RowSource* word_sheet_rows;  // nullptr without the word sheet
  PyObject* title;
  PyObject* word_sheet_title;
};

// The sheet's <dimension> reference: from A1 to the last column of the last row, when the
// number of rows is known before they are written.
std::string dimension_of(const std::string& last_column, Py_ssize_t data_rows) {
  if (data_rows < 0) return {};
  return "A1:" + last_column + std::to_string(data_rows + 1);
}

void write_main_sheet(XlsxState& state, const Workbook& book, CellWriter& cells, SheetText& out, ZipStream& zip) {
  // Header: titles as cells, and the widths they give (a failing width is raised where the
  // widths are set, after the rows).
  std::string header;
  std::vector<long> widths;
  std::vector<std::string> letters;
  std::string ref;
  const size_t count = book.columns.size();
  for (size_t index = 0; index < count; ++index) {
    Ref title = get_attr(book.columns[index].get(), TARVIK_NAME_IN(state, "title"));
    const Bound bound = cells.bind(title.get());
    letters.push_back(native::column_letter(index + 1));
    append_ref(ref, letters.back(), "1", 1);
    CellWriter::write(header, ref, bound, native::kHeader);
    long width = 0;
    if (PyUnicode_CheckExact(title.get())) width = column_width(state, title.get());
    widths.push_back(width);
  }
  std::string dimension = "A1:A1";
  if (count > 0) dimension = dimension_of(letters.back(), book.rows.known_count());
  zip.begin_entry("xl/worksheets/sheet1.xml");
  out.text = native::sheet_start(dimension, true, widths);
  if (count > 0) {
    out.text += "<row r=\"1\">";
    out.text += header;
    out.text += "</row>";
  }

  std::vector<ColumnCache> caches(count);
  char row_digits[24];
  for (Py_ssize_t r = 0;; ++r) {
    Ref row = book.rows.next();
    if (!row) break;
    require_sheet_row(r + 2);
    const auto end = std::to_chars(row_digits, row_digits + sizeof row_digits, r + 2).ptr;
    const size_t row_length = static_cast<size_t>(end - row_digits);
    if (count > 0) {
      out.text += "<row r=\"";
      out.text.append(row_digits, row_length);
      out.text += "\">";
    }
    for (size_t index = 0; index < count; ++index) {
      PyObject* column = book.columns[index].get();
      require_kind(row.get(), "row", Kind::Dict);
      store_with_note(state, r + 1, caches[index], [&] {
        Ref value = column_value(state, book.module, row.get(), column, book.site, caches[index]);
        Ref stored = cell_value(state, value.get());
        require_holdable_number(stored.get());
        const Bound bound = cells.bind(stored.get());
        const unsigned char style = CellWriter::number_style(stored.get());
        // Every cell carries its reference: some readers drop the cells that leave it out.
        append_ref(ref, letters[index], row_digits, row_length);
        CellWriter::write(out.text, ref, bound, style);
      });
      out.flush_strings_if_full();
    }
    if (count > 0) out.text += "</row>";
    out.flush_if_full();
    check_signals_every(out.pauses, r);
  }
  out.text += native::sheet_end();
  out.flush();
  zip.end_entry();

  // The widths as the writer sets them: every title read again, any failure raised here.
  for (const Ref& column : book.columns) {
    Ref title = get_attr(column.get(), TARVIK_NAME_IN(state, "title"));
    column_width(state, title.get());
  }
}

void write_word_sheet(XlsxState& state, const Workbook& book, CellWriter& cells, SheetText& out, ZipStream& zip) {
  RowSource& rows = *book.word_sheet_rows;
  zip.begin_entry("xl/worksheets/sheet2.xml");
  out.text = native::sheet_start(dimension_of("C", rows.known_count()), false, {24, 14, 14});
  out.text += "<row r=\"1\">";
  const char* const refs[] = {"A1", "B1", "C1"};
  PyObject* headers[] = {TARVIK_NAME_IN(state, "词语"), TARVIK_NAME_IN(state, "出现频次"),
                         TARVIK_NAME_IN(state, "百分比")};
  for (int i = 0; i < 3; ++i) CellWriter::write(out.text, refs[i], cells.bind(headers[i]), native::kBold);
  out.text += "</row>";
  std::string ref;
  char row_digits[24];
  for (Py_ssize_t index = 0;; ++index) {
    Ref item = rows.next();
    if (!item) break;
    require_sheet_row(index + 2);
    const auto end = std::to_chars(row_digits, row_digits + sizeof row_digits, index + 2).ptr;
    const size_t row_length = static_cast<size_t>(end - row_digits);
    Ref word = word_of(state, item.get());
    const Bound word_cell = cells.bind(word.get());
    Ref frequency = frequency_of(state, item.get());
    require_holdable_number(frequency.get());
    const Bound frequency_cell = cells.bind(frequency.get());
    Ref share = share_of(state, item.get());
    require_holdable_number(share.get());
    const Bound share_cell = cells.bind(share.get());
    const unsigned char frequency_style = CellWriter::number_style(frequency.get());
    const unsigned char share_style = CellWriter::number_style(share.get());
    out.text += "<row r=\"";
    out.text.append(row_digits, row_length);
    out.text += "\">";
    append_ref(ref, "A", row_digits, row_length);
    CellWriter::write(out.text, ref, word_cell, native::kPlain);
    append_ref(ref, "B", row_digits, row_length);
    CellWriter::write(out.text, ref, frequency_cell, frequency_style);
    append_ref(ref, "C", row_digits, row_length);
    CellWriter::write(out.text, ref, share_cell, share_style);
    out.text += "</row>";
    out.flush_if_full();
    check_signals_every(out.pauses, index);
  }
  out.text += native::sheet_end();
  out.flush();
  zip.end_entry();
}

void write_workbook(XlsxState& state, const Workbook& book, ZipStream& zip, PyObject* filename) {
  const size_t sheets = book.word_sheet_rows != nullptr ? 2 : 1;
  zip.add_entry("[Content_Types].xml", native::content_types(sheets));
  zip.add_entry("_rels/.rels", native::root_relationships());
  zip.add_entry("docProps/app.xml", native::app_properties());
  zip.add_entry("docProps/core.xml", native::core_properties());
  zip.add_entry("xl/_rels/workbook.xml.rels", native::workbook_relationships(sheets));
  zip.add_entry("xl/styles.xml", native::stylesheet());
  zip.add_entry("xl/theme/theme1.xml", std::string(native::theme()));

  native::SharedStrings strings;
  CellWriter cells(strings);
  SheetText out(zip, strings, filename);
  // The shared strings are compressed while the sheets add them (so the element gives no counts)
  // and written after the other parts.
  zip.begin_held("xl/sharedStrings.xml");
  zip.write_held(std::string(native::kXmlDeclaration) +
                 "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">");
  write_main_sheet(state, book, cells, out, zip);
  if (book.word_sheet_rows != nullptr) write_word_sheet(state, book, cells, out, zip);

  std::vector<std::string> names(1);
  cells.attribute_text(names[0], book.title);
  if (book.word_sheet_rows != nullptr) {
    names.emplace_back();
    cells.attribute_text(names[1], book.word_sheet_title);
  }
  // What the openpyxl writer refuses only while saving is refused here, at the same point.
  cells.raise_deferred();
  zip.add_entry("xl/workbook.xml", native::workbook(names));

  out.flush_strings();
  zip.write_held("</sst>");
  zip.end_held();
}

}  // namespace

Ref write_native_workbook(XlsxState& state, const NativeBook& book) {
  Ref title = legal_sheet_name(state, book.title);
  // The names the openpyxl workbook settles on: renaming its first sheet "Sheet" to another case
  // of the same name, or adding the word sheet next to a sheet of that name, appends a 1.
  if (PyUnicode_CompareWithASCIIString(title.get(), "Sheet") != 0 && lower_equals(state, title.get(), "sheet")) {
    title = Ref::steal(PyUnicode_FromFormat("%U1", title.get()));
  }
  Ref word_sheet_title = Ref::borrow(TARVIK_NAME_IN(state, "Unique Words"));
  if (book.word_sheet_rows != nullptr && lower_equals(state, title.get(), "unique words")) {
    word_sheet_title = Ref::borrow(TARVIK_NAME_IN(state, "Unique Words1"));
  }

  // What no worksheet can hold is refused before the file is made (rows of unknown number are
  // checked as they come, and the file is then dropped).
  require_sheet_row(book.rows->known_count() + 1);
  if (book.word_sheet_rows != nullptr) require_sheet_row(book.word_sheet_rows->known_count() + 1);
  // The first column past the last one is named, as the openpyxl engine names it.
  if (book.columns->size() > static_cast<size_t>(kSheetColumns)) require_sheet_column(kSheetColumns + 1);

  const Workbook workbook{book.module,          book.site,   *book.columns,         *book.rows,
                          book.word_sheet_rows, title.get(), word_sheet_title.get()};
  save_atomically(book.output_path, [&](AtomicFile& file) {
    // Errors name the output path as the caller gave it, not the temporary file.
    PyObject* shown = file.target_text();
    try {
      // A large shared-strings part waits for the end beside the workbook, not in memory.
      const std::string& temp = file.temp_path();
      // On the heap: the compression thread uses it while this stack may be swapped out (a
      // greenlet switch inside a call into Python) and reused by another call.
      auto zip = std::make_unique<ZipStream>(file.descriptor(), kLevel, temp.substr(0, temp.rfind('/') + 1),
                                             zip64_limit(book.module));
      write_workbook(state, workbook, *zip, shown);
      if (const int error = zip->finish()) raise_os_error(error, shown);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      throw_error_set();
    } catch (const std::system_error& error) {  // the compression thread could not start
      raise_os_error(error.code().value(), shown);
    }
  });

  return export_result(state, book.module, book.output_path);
}

Ref export_rows_native(XlsxState& state, const BookRequest& book, PyObject* rows) {
  make_parent_directory(state, book.output_path);
  Ref columns = book_columns(state, book, rows);
  const std::vector<Ref> column_list = column_snapshot(columns.get());
  ListRows row_source(rows);
  Ref title = book_title(state, book, row_source.known_count());
  std::optional<ListRows> word_sheet_source;
  if (book.word_sheet_rows != nullptr) word_sheet_source.emplace(book.word_sheet_rows);
  return write_native_workbook(state, {book.module, book.output_path, book.site, title.get(), &column_list, &row_source,
                                       word_sheet_source ? &*word_sheet_source : nullptr});
}

}  // namespace tarvik::xlsx
