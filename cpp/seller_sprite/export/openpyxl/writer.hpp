// The few calls made into the XLSX writer (openpyxl), obtained when an export runs.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// `from <module_name> import <name>`: the module's own import errors propagate (a missing module
// is ModuleNotFoundError); a missing name is the host's ImportError.
inline Ref import_from(const char* module_name, PyObject* name) {
  Ref imported = Ref::steal(PyImport_ImportModule(module_name));
  PyObject* found = PyObject_GetAttr(imported.get(), name);
  if (found == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
    PyErr_Clear();
    raise_format(PyExc_ImportError, "cannot import name '%U' from '%s'", name, module_name);
  }
  return Ref::steal(found);
}

// The same with the name as text: for paths that are not hot.
inline Ref import_from(const char* module_name, const char* name) {
  Ref text = Ref::steal(PyUnicode_FromString(name));
  return import_from(module_name, text.get());
}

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

// sheet.column_dimensions[letter].width = width
inline void set_column_width(XlsxState& state, PyObject* sheet, PyObject* letter, long width) {
  Ref value = Ref::steal(PyLong_FromLong(width));
  Ref dimensions = get_attr(sheet, TARVIK_NAME_IN(state, "column_dimensions"));
  Ref dimension = Ref::steal(PyObject_GetItem(dimensions.get(), letter));
  set_attr(dimension.get(), TARVIK_NAME_IN(state, "width"), value.get());
}

}  // namespace tarvik::xlsx
