// The method tables each unit of the module contributes (NULL-terminated).
#pragma once

#include "common/names.hpp"

namespace tarvik::xlsx {

extern PyMethodDef cell_value_methods[];   // _collect_fields, _get_value, _cell_value, ...
extern PyMethodDef title_methods[];        // _main_sheet_title, _safe_sheet_title, ...
extern PyMethodDef word_sheet_methods[];   // _add_high_frequency_sheet
extern PyMethodDef transform_methods[];    // _column_value, _apply_transform
extern PyMethodDef export_methods[];       // export_rows_to_xlsx
extern PyMethodDef marketplace_methods[];  // links and times
extern PyMethodDef formatter_methods[];    // lists and labels

using FastcallKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
constexpr int kFastcallKeywords = METH_FASTCALL | METH_KEYWORDS;

// A METH_FASTCALL | METH_KEYWORDS entry point as a method table slot.
inline PyCFunction as_method(FastcallKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace tarvik::xlsx
