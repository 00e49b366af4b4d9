// Interned attribute names, attribute access, calls and the host's kind names.
#pragma once

#include <cstring>

#include "common/module_state.hpp"

namespace tarvik {

inline Ref get_attr(PyObject* object, PyObject* name) { return Ref::steal(PyObject_GetAttr(object, name)); }

inline void set_attr(PyObject* object, PyObject* name, PyObject* value) {
  check_status(PyObject_SetAttr(object, name, value));
}

// `type(value).__name__`, as the host writes it in messages: the type's name after its last dot.
inline const char* type_name(PyObject* value) noexcept {
  const char* name = Py_TYPE(value)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? dot + 1 : name;
}

// A result declared as `str`: a string or None, anything else is the host's TypeError.
inline Ref expect_str_result(Ref result) {
  if (result.get() != Py_None && !PyUnicode_CheckExact(result.get())) {
    raise_format(PyExc_TypeError, "Expected str, got %.200s", type_name(result.get()));
  }
  return result;
}

// `dict.get(key)` for an exact dict: a new reference, None when absent.
inline Ref dict_get(PyObject* dict, PyObject* key) {
  PyObject* found = nullptr;
  if (check_status(PyDict_GetItemRef(dict, key, &found)) == 0) return Ref::none();
  return Ref::steal(found);
}

inline bool truthy(PyObject* value) { return check_status(PyObject_IsTrue(value)) != 0; }

// Calls `callable(*args)`.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
  PyObject* stack[] = {nullptr, args...};
  return Ref::steal(
      PyObject_Vectorcall(callable, stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls `self.name(*args)` through attribute lookup on the instance (overrides are obeyed).
template <class... Args>
Ref call_method(PyObject* self, PyObject* name, Args... args) {
  PyObject* stack[] = {self, args...};
  return Ref::steal(
      PyObject_VectorcallMethod(name, stack, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The same with the name as text, interned at each call: for paths that are not hot.
template <class... Args>
Ref call_method(PyObject* self, const char* name, Args... args) {
  Ref interned = Ref::steal(PyUnicode_InternFromString(name));
  return call_method(self, interned.get(), args...);
}

// `mapping.get(key)` (None when absent): an exact dict is read directly, anything else is asked
// through its own `get`.
inline Ref mapping_get(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) return dict_get(mapping, key);
  return call_method(mapping, "get", key);
}

// `mapping.get(key, fallback)`.
inline Ref mapping_get(PyObject* mapping, PyObject* key, PyObject* fallback) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* found = nullptr;
    if (check_status(PyDict_GetItemRef(mapping, key, &found)) == 0) return Ref::borrow(fallback);
    return Ref::steal(found);
  }
  return call_method(mapping, "get", key, fallback);
}

// `object[key]`; an exact dict is read directly, with the KeyError its subscript raises.
inline Ref get_item(PyObject* object, PyObject* key) {
  if (PyDict_CheckExact(object)) {
    PyObject* found = nullptr;
    if (check_status(PyDict_GetItemRef(object, key, &found)) == 1) return Ref::steal(found);
    Ref args = Ref::steal(PyTuple_Pack(1, key));
    PyErr_SetObject(PyExc_KeyError, args.get());
    throw_error_set();
  }
  return Ref::steal(PyObject_GetItem(object, key));
}

// A module global, looked up at every use as a Python function looks up its globals (NameError
// when absent), so a host or test that rebinds it is obeyed.
inline Ref module_global(PyObject* module, PyObject* name) {
  PyObject* found = nullptr;
  if (check_status(PyDict_GetItemRef(PyModule_GetDict(module), name, &found)) == 0) {
    raise_format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return Ref::steal(found);
}

// Calls `visit(item)` (a borrowed item, alive for the call) for each item `iterable` yields.
template <class Visit>
void for_each_item(PyObject* iterable, Visit&& visit) {
  Ref iterator = Ref::steal(PyObject_GetIter(iterable));
  while (Ref item = Ref::steal_or_null(PyIter_Next(iterator.get()))) visit(item.get());
  if (PyErr_Occurred()) throw_error_set();
}

}  // namespace tarvik
