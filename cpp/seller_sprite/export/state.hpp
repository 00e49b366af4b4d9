// The export module's per-module state: the datetime C API of the interpreter that loaded the
// module. Every other name and object it uses is kept in the state's cache, by code place.
#pragma once

#include "common/pyref.hpp"

#include <datetime.h>

#include "common/module_state.hpp"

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

// The datetime C API of the interpreter that loaded the module owning `state`.
inline PyDateTime_CAPI& datetime_api(const XlsxState& state) {
  PyDateTime_CAPI* api = state.datetime_api;
  if (api == nullptr) raise(PyExc_SystemError, "the datetime C API is not loaded");
  return *api;
}

// Runs a module function's `body(state)` with the state of `module` (the function's self), the
// module held for the length of the call.
template <class Body>
PyObject* guarded_module(PyObject* module, Body&& body) noexcept {
  return run_in_module<XlsxState>(module, std::forward<Body>(body));
}

}  // namespace tarvik::xlsx
