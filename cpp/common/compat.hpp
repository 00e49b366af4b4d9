// The one place where CPython versions differ for this project. Everything here is public C API;
// each shim names the version that brought the real function, and older versions get an
// equivalent built from older public calls.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// 3.12 replaced the (type, value, traceback) triple with one exception object; PyErr_Fetch and
// friends are deprecated from 3.12 on.
#if PY_VERSION_HEX < 0x030C0000
inline PyObject* PyErr_GetRaisedException(void) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

inline void PyErr_SetRaisedException(PyObject* exception) {
  if (exception == nullptr) {
    PyErr_Restore(nullptr, nullptr, nullptr);
    return;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
}
#endif

// 3.13 made the "absent is not an error" attribute and dict lookups public.
#if PY_VERSION_HEX < 0x030D0000
inline int PyObject_GetOptionalAttr(PyObject* object, PyObject* name, PyObject** result) {
  *result = PyObject_GetAttr(object, name);
  if (*result != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

inline int PyDict_GetItemRef(PyObject* dict, PyObject* key, PyObject** result) {
  PyObject* item = PyDict_GetItemWithError(dict, key);
  if (item != nullptr) {
    *result = Py_NewRef(item);
    return 1;
  }
  *result = nullptr;
  return PyErr_Occurred() != nullptr ? -1 : 0;
}
#endif

// 3.12 lets a module say whether it may be loaded in more than one interpreter.
#if PY_VERSION_HEX >= 0x030C0000
#define TARVIK_HAVE_MULTIPLE_INTERPRETERS_SLOT 1
#else
#define TARVIK_HAVE_MULTIPLE_INTERPRETERS_SLOT 0
#endif

// 3.13 lets a module say whether it needs the GIL (Py_mod_gil).
#if PY_VERSION_HEX >= 0x030D0000
#define TARVIK_HAVE_GIL_SLOT 1
#else
#define TARVIK_HAVE_GIL_SLOT 0
#endif

// 3.13's datetime C module loads in an interpreter with its own GIL; 3.12's only where the GIL is
// shared (elsewhere `datetime` falls back to its pure-Python twin, which has no C API).
#if PY_VERSION_HEX >= 0x030D0000
#define TARVIK_DATETIME_CAPI_WITH_OWN_GIL 1
#else
#define TARVIK_DATETIME_CAPI_WITH_OWN_GIL 0
#endif

// 3.12 deprecated the three-argument form of generator and coroutine throw(); the host warns when
// more than the exception is given.
#if PY_VERSION_HEX >= 0x030C0000
#define TARVIK_THROW_SIGNATURE_DEPRECATED 1
#else
#define TARVIK_THROW_SIGNATURE_DEPRECATED 0
#endif

namespace tarvik {

// The code object of a generator (a new reference): PyGen_GetCode from 3.12; before that the
// generator's `gi_code` attribute, read through the generic lookup.
inline PyObject* generator_code(PyObject* generator) {
#if PY_VERSION_HEX >= 0x030C0000
  return reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(generator)));
#else
  PyObject* name = PyUnicode_InternFromString("gi_code");
  if (name == nullptr) return nullptr;
  PyObject* code = PyObject_GetAttr(generator, name);
  Py_DECREF(name);
  return code;
#endif
}

// `return value` from a generator-like object: the pending StopIteration carries `value` (built as an
// instance so that a tuple or an exception is the value itself, not constructor arguments).
inline int set_stop_iteration_value(PyObject* value) {
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (stop == nullptr) return -1;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
  return 0;
}

// When the pending error is a StopIteration, takes it and stores its value (a new reference) in
// `*value`, returning 0. Any other pending error stays set and -1 is returned.
// The host's JSON reader names a comma before a closing bracket from 3.13 on ("Illegal trailing
// comma before end of array", at the comma); before, the next token was simply unexpected.
#define TARVIK_JSON_NAMES_TRAILING_COMMA (PY_VERSION_HEX >= 0x030D0000)

inline int fetch_stop_iteration_value(PyObject** value) {
  *value = nullptr;
  if (PyErr_Occurred() == nullptr) {
    *value = Py_NewRef(Py_None);
    return 0;
  }
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
  PyObject* stop = PyErr_GetRaisedException();
  PyObject* name = PyUnicode_FromString("value");
  if (name == nullptr) {
    Py_DECREF(stop);
    return -1;
  }
  *value = PyObject_GetAttr(stop, name);
  Py_DECREF(name);
  Py_DECREF(stop);
  return *value == nullptr ? -1 : 0;
}

}  // namespace tarvik
