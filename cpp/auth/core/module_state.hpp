// What the parts of jwtkeeper share: the module definition and its globals.
#pragma once

#include "common/names.hpp"

namespace tarvik::jwt {

extern PyModuleDef module_def;

// The module that a TokenManager (or a subclass of it) belongs to; borrowed.
PyObject* module_of(PyObject* self);

// A module global, looked up at every use as a Python function would look up its globals.
inline Ref module_global(PyObject* module, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name);
  if (found == nullptr) {
    if (!PyErr_Occurred()) raise_format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error_set();
  }
  return Ref::borrow(found);
}

// A module global remembered between calls: valid while the module's dict has not changed since it
// was read. Every change to a dict gives it a new version, unique in the process, so an unchanged
// version means the same dict still holding the same value (the pointer is borrowed from it). A
// rebinding of the name (or any other change to the module's globals) is seen on the next use.
struct RememberedGlobal {
  uint64_t version = 0;
  PyObject* value = nullptr;
};

inline uint64_t dict_version(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

// `module_global(module, name)`, answered from `slot` while the module's globals are unchanged.
inline Ref module_global(PyObject* module, PyObject* name, RememberedGlobal& slot) {
  PyObject* globals = PyModule_GetDict(module);
  if (slot.value != nullptr && slot.version == dict_version(globals)) return Ref::borrow(slot.value);
  Ref value = module_global(module, name);
  slot = RememberedGlobal{dict_version(globals), value.get()};
  return value;
}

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

// `mapping.get(key)` (None when absent) and `mapping.get(key, default)`.
inline Ref mapping_get(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) return dict_get(mapping, key);
  return call_method(mapping, TARVIK_NAME("get"), key);
}
inline Ref mapping_get(PyObject* mapping, PyObject* key, PyObject* fallback) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* found = PyDict_GetItemWithError(mapping, key);
    if (found == nullptr) {
      if (PyErr_Occurred()) throw_error_set();
      return Ref::borrow(fallback);
    }
    return Ref::borrow(found);
  }
  return call_method(mapping, TARVIK_NAME("get"), key, fallback);
}

// `obj[key]`; a plain dict (the usual record) is read directly, with the KeyError its subscript raises.
inline Ref get_item(PyObject* object, PyObject* key) {
  if (PyDict_CheckExact(object)) {
    PyObject* found = PyDict_GetItemWithError(object, key);
    if (found != nullptr) return Ref::borrow(found);
    if (!PyErr_Occurred()) {
      Ref args = Ref::steal(PyTuple_Pack(1, key));
      PyErr_SetObject(PyExc_KeyError, args.get());
    }
    throw_error_set();
  }
  return Ref::steal(PyObject_GetItem(object, key));
}

// `bool(value)`, with dicts (the usual records) answered without a call.
inline bool truthy_value(PyObject* value) {
  if (PyDict_CheckExact(value)) return PyDict_GET_SIZE(value) != 0;
  return truthy(value);
}

// `x or {}` for a store record: a falsy record counts as an empty one.
inline Ref record_or_empty(Ref record) {
  if (truthy(record.get())) return record;
  return Ref::steal(PyDict_New());
}

// Raises `error_type(message)`; an error being handled becomes its context.
[[noreturn]] inline void raise_with_message(PyObject* error_type, PyObject* message) {
  Ref error = call(error_type, message);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw_error_set();
}

// Concatenates UTF-8 literals and strings: text("获取 ", key, " JWT 失败: ", code).
inline void append_piece(Ref& text, const char* piece) {
  Ref part = Ref::steal(PyUnicode_FromString(piece));
  text = Ref::steal(PyUnicode_Concat(text.get(), part.get()));
}
inline void append_piece(Ref& text, PyObject* piece) { text = Ref::steal(PyUnicode_Concat(text.get(), piece)); }
inline void append_piece(Ref& text, const Ref& piece) { append_piece(text, piece.get()); }
template <class... Pieces>
Ref text(Pieces&&... pieces) {
  Ref result = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  (append_piece(result, pieces), ...);
  return result;
}

// `format(value, "")`, the text an f-string writes for a value.
inline Ref formatted(PyObject* value) {
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  return Ref::steal(PyObject_Format(value, empty.get()));
}

// The pending ordinary error, handled as in an `except` block: while the scope lives, the error is
// the one being handled, so any error raised meanwhile gets it as its context.
class HandledError {
 public:
  HandledError() noexcept : value_(take_pending_exception()) {
    previous_ = Ref::steal_or_null(PyErr_GetHandledException());
    PyErr_SetHandledException(value_.get());
  }
  HandledError(const HandledError&) = delete;
  HandledError& operator=(const HandledError&) = delete;
  ~HandledError() { PyErr_SetHandledException(previous_.get()); }

  PyObject* value() const noexcept { return value_.get(); }
  // Lets the handled error propagate unchanged (a bare `raise`).
  [[noreturn]] void reraise() {
    PyObject* value = value_.get();
    Py_INCREF(Py_TYPE(value));
    Py_INCREF(value);
    PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(value)), value, PyException_GetTraceback(value));
    throw_error_set();
  }

 private:
  Ref value_;
  Ref previous_;
};

// True when the pending error is an ordinary one (an Exception, not an interruption).
inline bool ordinary_error_pending() noexcept { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

}  // namespace tarvik::jwt
