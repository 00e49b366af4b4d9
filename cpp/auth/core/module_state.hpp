// What the parts of jwtkeeper share: the module definition, its state and the entry-point helpers.
#pragma once

#include <array>
#include <cstdint>

#include "common/change_watch.hpp"
#include "common/methods.hpp"
#include "common/names.hpp"

namespace tarvik::jwt {

extern PyModuleDef module_def;

// What a module object of jwtkeeper keeps besides the common cache of names and objects (the lock
// factory, the datetime class, keyword tuples). The lock registry and the thresholds are module
// attributes, looked up at every use.
struct JwtState : ModuleStateBase {
  // TokenManager itself and its own `_is_valid` and `token_status` descriptors, taken from the type
  // as it was made: an instance whose lookup finds exactly these runs them without the call
  // machinery.
  PyObject* manager_type = nullptr;
  PyObject* own_is_valid = nullptr;
  PyObject* own_token_status = nullptr;
  // The interpreter's change watchers (3.12+), and whether they watch this module's dict.
  Watchers watchers;
  bool globals_watched = false;
  // The globals a cache hit reads, kept (borrowed from the module's dict, which holds them while it
  // is unchanged) with the change count they were read at.
  struct KeptGlobals {
    std::uint64_t changes = kNeverCurrent;
    PyObject* thread_locks = nullptr;
    PyObject* thread_locks_mutex = nullptr;
    PyObject* refresh_threshold = nullptr;
  };
  KeptGlobals kept_globals;
  // What a plain TokenManager instance's lookups find, as last read: an instance is plain when it
  // is exactly TokenManager, the class still has its own `_is_valid` and `token_status` and nothing
  // named `_store` or `_registry`, and the instance's `__dict__` holds nothing but those two. The
  // values are borrowed from that dict, which holds them while it is unchanged; a view is current
  // while the change count it was read at stands (the dict and the class are watched). Kept for a
  // few instances, by address, outside the instances (whose layout stays that of a plain class):
  // an instance that died took its watched dict along, and that moved the count.
  struct PlainView {
    std::uint64_t changes = kNeverCurrent;
    PyObject* manager = nullptr;   // the instance (identity only)
    PyObject* dict = nullptr;      // the instance dict it was read from (identity only)
    PyObject* store = nullptr;     // null when the dict has no `_store`
    PyObject* registry = nullptr;  // null when the dict has no `_registry`
    bool plain = false;
  };
  std::array<PlainView, 8> plain_views{};
  // The built-in lock type and the C functions of its `acquire` / `release`, when the type is
  // immutable and its instances have no __dict__ (so `lock.acquire` always finds them); else null.
  PyObject* lock_type = nullptr;
  NoArgumentCall lock_acquire;
  NoArgumentCall lock_release;
  // Expiry texts read recently and their instants, by the identity of the string object: an
  // in-memory store hands back the same string on every hit. Each text is held, so its address
  // cannot stand for a later string; a string's text never changes, so neither does its instant.
  struct RecentExpiry {
    PyObject* text = nullptr;
    int64_t instant = 0;
  };
  std::array<RecentExpiry, 8> recent_expiries{};

  int traverse_own(visitproc visit, void* arg) override {
    Py_VISIT(manager_type);
    Py_VISIT(own_is_valid);
    Py_VISIT(own_token_status);
    Py_VISIT(lock_type);
    return 0;
  }
  void clear_own() noexcept override {
    kept_globals = KeptGlobals{};
    plain_views = {};
    Py_CLEAR(manager_type);
    Py_CLEAR(own_is_valid);
    Py_CLEAR(own_token_status);
    Py_CLEAR(lock_type);
    for (RecentExpiry& recent : recent_expiries) Py_CLEAR(recent.text);
  }
};

// Runs the body of a TokenManager method or slot for the module that defined the instance's type
// (or its base); the body gets that module's state, read once for the call. The module is held for
// the length of the call, so nothing the body runs (a subclass replacing `__class__`, a module
// dropped from sys.modules) can free it meanwhile.
template <class Body>
PyObject* in_module_of(PyObject* self, Body&& body) noexcept {
  PyObject* found = PyType_GetModuleByDef(Py_TYPE(self), &module_def);
  if (found == nullptr) return nullptr;
  Ref module = Ref::borrow(found);
  JwtState* state = state_of_module<JwtState>(module.get());
  return guarded_in(state, [&]() -> Ref { return body(*state); });
}

// `bool(value)`, with dicts (the usual records) answered without a call.
inline bool truthy_value(PyObject* value) {
  if (PyDict_CheckExact(value)) return PyDict_GET_SIZE(value) != 0;
  return truthy(value);
}

// `x or {}` for a store record: a falsy record counts as an empty one.
inline Ref record_or_empty(Ref record) {
  if (truthy_value(record.get())) return record;
  return Ref::steal(PyDict_New());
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

}  // namespace tarvik::jwt
