// `from <module> import <name>` from C++, with the host's own errors.
#pragma once

#include "common/names.hpp"

namespace tarvik {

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

}  // namespace tarvik
