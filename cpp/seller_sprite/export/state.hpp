// The export module's per-module state: the datetime C API of the interpreter that loaded the
// module. Every other name and object it uses is kept in the state's cache, by code place.
#pragma once

#include <datetime.h>

#include "common/active_module.hpp"

namespace tarvik::xlsx {

struct XlsxState : ModuleStateBase {
  PyObject* datetime_capsule = nullptr;  // keeps `datetime_api` alive
  PyDateTime_CAPI* datetime_api = nullptr;

  int traverse_own(visitproc visit, void* arg) override {
    Py_VISIT(datetime_capsule);
    return 0;
  }
  void clear_own() noexcept override {
    datetime_api = nullptr;
    Py_CLEAR(datetime_capsule);
  }
};

// The state of the module running the current entry point.
inline XlsxState& xlsx_state() { return active_state_as<XlsxState>(); }

// The datetime C API of the running module's interpreter.
inline PyDateTime_CAPI& datetime_api() {
  PyDateTime_CAPI* api = xlsx_state().datetime_api;
  if (api == nullptr) raise(PyExc_SystemError, "the datetime C API is not loaded");
  return *api;
}

// Runs a module function's body with the state of `module` (the function's self) active.
template <class Body>
PyObject* guarded_module(PyObject* module, Body&& body) noexcept {
  return guarded_in(state_of_module<XlsxState>(module), std::forward<Body>(body));
}

}  // namespace tarvik::xlsx
