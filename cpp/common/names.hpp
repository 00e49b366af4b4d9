// Interned attribute names, attribute access and the host's kind names.
#pragma once

#include "common/pyref.hpp"

namespace tarvik {

// An interned string made once per process; `TARVIK_NAME("title")` in hot code costs a load.
#define TARVIK_NAME(text)                                                         \
  ([]() -> PyObject* {                                                            \
    static PyObject* const interned = ::tarvik::intern_forever(text);             \
    return interned != nullptr ? interned : ::tarvik::intern_forever_retry(text); \
  }())

inline PyObject* intern_forever(const char* text) noexcept { return PyUnicode_InternFromString(text); }
// Only reached when the first attempt ran out of memory.
inline PyObject* intern_forever_retry(const char* text) { return check(PyUnicode_InternFromString(text)); }

inline Ref get_attr(PyObject* object, PyObject* name) { return Ref::steal(PyObject_GetAttr(object, name)); }

inline void set_attr(PyObject* object, PyObject* name, PyObject* value) {
  check_status(PyObject_SetAttr(object, name, value));
}

// `type(value).__name__`, as the host writes it in messages.
inline const char* type_name(PyObject* value) noexcept { return _PyType_Name(Py_TYPE(value)); }

// A result declared as `str`: a string or None, anything else is the host's TypeError.
inline Ref expect_str_result(Ref result) {
  if (result.get() != Py_None && !PyUnicode_CheckExact(result.get())) {
    raise_format(PyExc_TypeError, "Expected str, got %.200s", type_name(result.get()));
  }
  return result;
}

// `dict.get(key)` for an exact dict: a new reference, None when absent.
inline Ref dict_get(PyObject* dict, PyObject* key) {
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (found == nullptr) {
    if (PyErr_Occurred()) throw_error_set();
    return Ref::none();
  }
  return Ref::borrow(found);
}

inline bool truthy(PyObject* value) { return check_status(PyObject_IsTrue(value)) != 0; }

}  // namespace tarvik
