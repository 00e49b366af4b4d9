// The few calls made into the XLSX writer (openpyxl), obtained when an export runs.
#pragma once

#include "common/import.hpp"
#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// The workbook's default font (the theme's minor font, Calibri 11, in the theme's text colour)
// in bold: the header font, so headers differ from the cells below in weight alone.
inline Ref bold_default_font(XlsxState& state, PyObject* font_type) {
  Ref color_type = import_from("openpyxl.styles", TARVIK_NAME_IN(state, "Color"));
  Ref theme = Ref::steal(PyLong_FromLong(1));
  Ref color_keywords = Ref::steal(Py_BuildValue("{s:O}", "theme", theme.get()));
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref color = Ref::steal(PyObject_Call(color_type.get(), no_args.get(), color_keywords.get()));
  Ref keywords = Ref::steal(Py_BuildValue("{s:s,s:i,s:i,s:O,s:O,s:s}", "name", "Calibri", "sz", 11, "family", 2, "b",
                                          Py_True, "color", color.get(), "scheme", "minor"));
  return Ref::steal(PyObject_Call(font_type, no_args.get(), keywords.get()));
}

// sheet.cell(row=row, column=column, value=value), or without `value` when it is nullptr.
inline Ref sheet_cell(XlsxState& state, PyObject* sheet, PyObject* row, PyObject* column, PyObject* value) {
  PyObject* const with_value = TARVIK_CACHED_IN(state, [&] {
    return Ref::steal(Py_BuildValue("(OOO)", TARVIK_NAME_IN(state, "row"), TARVIK_NAME_IN(state, "column"),
                                    TARVIK_NAME_IN(state, "value")));
  });
  PyObject* const without_value = TARVIK_CACHED_IN(state, [&] {
    return Ref::steal(Py_BuildValue("(OO)", TARVIK_NAME_IN(state, "row"), TARVIK_NAME_IN(state, "column")));
  });
  PyObject* args[] = {sheet, row, column, value};
  return Ref::steal(PyObject_VectorcallMethod(TARVIK_NAME_IN(state, "cell"), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              value != nullptr ? with_value : without_value));
}

// The bound method `sheet.cell` called with row=, column= and value=.
inline Ref bound_cell(XlsxState& state, PyObject* cell_method, PyObject* row, PyObject* column, PyObject* value) {
  PyObject* const keywords = TARVIK_CACHED_IN(state, [&] {
    return Ref::steal(Py_BuildValue("(OOO)", TARVIK_NAME_IN(state, "row"), TARVIK_NAME_IN(state, "column"),
                                    TARVIK_NAME_IN(state, "value")));
  });
  PyObject* args[] = {nullptr, row, column, value};
  return Ref::steal(PyObject_Vectorcall(cell_method, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

// The writer turns a text beginning with "=" into a formula. Texts of the research service (titles,
// keywords, seller names) are data: such a cell is kept as the very text, so a crafted field
// cannot put a live formula into the workbook.
inline void keep_text(XlsxState& state, PyObject* cell, PyObject* value) {
  if (!PyUnicode_Check(value) || PyUnicode_GET_LENGTH(value) < 2 || PyUnicode_READ_CHAR(value, 0) != '=') return;
  set_attr(cell, TARVIK_NAME_IN(state, "data_type"), TARVIK_NAME_IN(state, "s"));
}

// A text readers would not return as written from a plain string element ("_xHHHH_", which they
// decode, or "x005F_", which the openpyxl reader drops) goes to the writer as rich text of plain
// runs cut after each underscore followed by an "x": every reader joins the runs and finds
// nothing to decode. Texts with control characters stay as they are, for the writer's own error.
inline Ref writer_text(XlsxState& state, PyObject* value) {
  if (!PyUnicode_CheckExact(value)) return Ref::borrow(value);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  const int kind = PyUnicode_KIND(value);
  const void* data = PyUnicode_DATA(value);
  auto at = [&](Py_ssize_t i) { return i < length ? PyUnicode_READ(kind, data, i) : Py_UCS4{0}; };
  auto hex = [](Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
  bool altered = false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = at(i);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return Ref::borrow(value);
    if (c == 'x' && at(i + 1) == '0' && at(i + 2) == '0' && at(i + 3) == '5' && at(i + 4) == 'F' && at(i + 5) == '_') {
      altered = true;
    }
    if (c == '_' && at(i + 1) == 'x' && hex(at(i + 2)) && hex(at(i + 3)) && hex(at(i + 4)) && hex(at(i + 5)) &&
        at(i + 6) == '_') {
      altered = true;
    }
  }
  if (!altered) return Ref::borrow(value);
  Ref pieces = Ref::steal(PyList_New(0));
  Py_ssize_t start = 0;
  for (Py_ssize_t i = 0; i + 1 < length; ++i) {
    if (at(i) != '_' || at(i + 1) != 'x') continue;
    Ref piece = Ref::steal(PyUnicode_Substring(value, start, i + 1));
    check_status(PyList_Append(pieces.get(), piece.get()));
    start = i + 1;
  }
  Ref rest = Ref::steal(PyUnicode_Substring(value, start, length));
  check_status(PyList_Append(pieces.get(), rest.get()));
  Ref rich_text = import_from("openpyxl.cell.rich_text", TARVIK_NAME_IN(state, "CellRichText"));
  return Ref::steal(PyObject_CallOneArg(rich_text.get(), pieces.get()));
}

// sheet.column_dimensions[letter].width = width
inline void set_column_width(XlsxState& state, PyObject* sheet, PyObject* letter, long width) {
  Ref value = Ref::steal(PyLong_FromLong(width));
  Ref dimensions = get_attr(sheet, TARVIK_NAME_IN(state, "column_dimensions"));
  Ref dimension = Ref::steal(PyObject_GetItem(dimensions.get(), letter));
  set_attr(dimension.get(), TARVIK_NAME_IN(state, "width"), value.get());
}

}  // namespace tarvik::xlsx
