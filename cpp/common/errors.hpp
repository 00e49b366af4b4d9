// Raising and handling Python errors from C++: the OS error of an errno, an error of a given type
// with a message pieced from texts, and the "except" scope that makes a caught error the context
// of whatever is raised meanwhile. The "a Python error is set" exception itself is in pyref.hpp.
#pragma once

#include <cerrno>

#include "common/names.hpp"
#include "common/pyref.hpp"

namespace tarvik {

// Raises OSError(errno `error`) naming `filename`.
[[noreturn]] inline void raise_os_error(int error, PyObject* filename) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
  throw_error_set();
}

// Raises `error_type(message)`; an error being handled becomes its context (no explicit cause).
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

 private:
  Ref value_;
  Ref previous_;
};

// True when the pending error is an ordinary one (an Exception, not an interruption).
inline bool ordinary_error_pending() noexcept { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

}  // namespace tarvik
