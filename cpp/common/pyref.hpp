// Owned references, the "Python error is set" exception and the entry-point guard.
#pragma once

#include "common/compat.hpp"

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace tarvik {

// Thrown after a Python exception has been set; every entry point turns it into a NULL return.
struct PyErrorSet {};

[[noreturn]] inline void throw_error_set() { throw PyErrorSet{}; }

// Raise a Python exception of `type` with `message` and unwind to the entry point.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PyErrorSet{};
}

template <class... Args>
[[noreturn]] void raise_format(PyObject* type, const char* format, Args... args) {
  PyErr_Format(type, format, args...);
  throw PyErrorSet{};
}

// C API results: NULL or -1 mean a Python error is set.
inline PyObject* check(PyObject* result) {
  if (result == nullptr) throw_error_set();
  return result;
}
inline int check_status(int status) {
  if (status < 0) throw_error_set();
  return status;
}

// An owned (strong) reference. Never leaks, whatever path unwinds it.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Ref() { Py_XDECREF(ptr_); }

  // Takes ownership of a new reference; NULL means an error is set and throws.
  static Ref steal(PyObject* ptr) { return Ref(check(ptr)); }
  // Takes ownership of a new reference that may legitimately be NULL without an error.
  static Ref steal_or_null(PyObject* ptr) noexcept { return Ref(ptr); }
  // Adds a reference to a borrowed pointer.
  static Ref borrow(PyObject* ptr) noexcept {
    Py_XINCREF(ptr);
    return Ref(ptr);
  }
  static Ref none() noexcept { return borrow(Py_None); }

  PyObject* get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Hands the reference to the caller (a C API slot that steals, or an entry point's result).
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

 private:
  explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
  PyObject* ptr_ = nullptr;
};

inline Ref bool_ref(bool value) noexcept { return Ref::borrow(value ? Py_True : Py_False); }

// Takes the pending exception as a normalized instance with its traceback attached (empty when
// none is pending), clearing the error indicator.
inline Ref take_pending_exception() noexcept { return Ref::steal_or_null(PyErr_GetRaisedException()); }

// Saves the pending exception and restores it when the scope ends (cleanup that may call Python).
class PendingError {
 public:
  PendingError() noexcept : exception_(PyErr_GetRaisedException()) {}
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() { PyErr_SetRaisedException(exception_); }

 private:
  PyObject* exception_;
};

// Raises `error` (an exception instance) with the pending exception as its cause and context,
// as `raise error from pending` inside the handler would.
[[noreturn]] inline void raise_from_pending(Ref error) {
  Ref cause = take_pending_exception();
  if (!PyExceptionInstance_Check(error.get())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
  if (cause) {
    PyException_SetCause(error.get(), Ref(cause).release());
    PyException_SetContext(error.get(), cause.release());
  }
  PyErr_SetRaisedException(error.release());
  throw_error_set();
}

// Runs `body` (returning Ref or PyObject* new reference) and converts every C++ exception into
// a Python one: no C++ exception ever crosses into the interpreter.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    if constexpr (std::is_same_v<decltype(body()), Ref>) {
      return body().release();
    } else {
      return body();
    }
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    return nullptr;
  }
}

// Same for slots that report failure with -1 (tp_init, setters).
template <class Body>
int guarded_status(Body&& body) noexcept {
  PyObject* result = guarded([&]() -> PyObject* {
    body();
    Py_INCREF(Py_None);
    return Py_None;
  });
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

}  // namespace tarvik
