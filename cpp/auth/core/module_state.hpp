// What the parts of jwtkeeper share: the module definition, its state and the record helpers.
#pragma once

#include "common/errors.hpp"
#include "common/methods.hpp"
#include "common/names.hpp"

namespace tarvik::jwt {

extern PyModuleDef module_def;

// What a module object of jwtkeeper keeps besides the common cache of names and objects. The lock
// registry, the thresholds, the HTTP client and the error types are module attributes, looked up
// at every use.
struct JwtState : ModuleStateBase {
  // TokenManager itself and its own `_is_valid` and `token_status` descriptors, taken from the type
  // as it was made: an instance whose lookup finds exactly these runs them without the call
  // machinery.
  PyObject* manager_type = nullptr;
  PyObject* own_is_valid = nullptr;
  PyObject* own_token_status = nullptr;
  // The built-in lock type and the C functions of its `acquire` / `release`, when the type is
  // immutable and its instances have no __dict__ (so `lock.acquire` always finds them); else null.
  PyObject* lock_type = nullptr;
  NoArgumentCall lock_acquire;
  NoArgumentCall lock_release;

  int traverse_own(visitproc visit, void* arg) override {
    Py_VISIT(manager_type);
    Py_VISIT(own_is_valid);
    Py_VISIT(own_token_status);
    Py_VISIT(lock_type);
    return 0;
  }
  void clear_own() noexcept override {
    Py_CLEAR(manager_type);
    Py_CLEAR(own_is_valid);
    Py_CLEAR(own_token_status);
    Py_CLEAR(lock_type);
  }
};

// Runs the body of a TokenManager method or slot with the state of the module that defined the
// instance's type (or its base), held for the length of the call.
template <class Body>
PyObject* in_module_of(PyObject* self, Body&& body) noexcept {
  return run_for_type<JwtState>(Py_TYPE(self), &module_def, [&](JwtState& state) -> Ref { return body(state); });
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

}  // namespace tarvik::jwt
