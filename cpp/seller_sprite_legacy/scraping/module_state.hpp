// What one netcapture module object owns: its types, the code object that describes the capture
// function and the class's own structure-test method. A module imported again (or in another
// interpreter) makes its own.
#pragma once

#include "common/methods.hpp"
#include "common/names.hpp"

namespace tarvik::netcapture {

struct NetcaptureState : ModuleStateBase {
  PyObject* recorder_type = nullptr;        // SellerSpriteApiRecorder
  PyObject* coroutine_type = nullptr;       // what capture_json_response returns
  PyObject* function_type = nullptr;        // the type of capture_json_response and __init__
  PyObject* await_iterator_type = nullptr;  // what coroutine.__await__() returns
  PyObject* matches_descriptor = nullptr;   // the class's own _matches_section_payload

  int traverse_own(visitproc visit, void* arg) override {
    Py_VISIT(recorder_type);
    Py_VISIT(coroutine_type);
    Py_VISIT(function_type);
    Py_VISIT(await_iterator_type);
    Py_VISIT(matches_descriptor);
    return 0;
  }

  void clear_own() noexcept override {
    Py_CLEAR(recorder_type);
    Py_CLEAR(coroutine_type);
    Py_CLEAR(function_type);
    Py_CLEAR(await_iterator_type);
    Py_CLEAR(matches_descriptor);
  }
};

// The module definition: the types find their module's state through it.
extern PyModuleDef module_def;

// The state of the module that made `self`'s type, held while this lives.
struct HeldState : ModuleHold<NetcaptureState> {
  explicit HeldState(PyObject* self) noexcept : ModuleHold<NetcaptureState>(Py_TYPE(self), &module_def) {}
};

// Runs a method or slot of `self`'s type with its module's state: `body(state)`.
template <class Body>
PyObject* in_module_of(PyObject* self, Body&& body) noexcept {
  return run_for_type<NetcaptureState>(Py_TYPE(self), &module_def, std::forward<Body>(body));
}

inline constexpr const char kModuleName[] = "tarvik.seller_sprite_legacy.scraping.netcapture";
inline constexpr const char kCaptureQualname[] = "SellerSpriteApiRecorder.capture_json_response";

}  // namespace tarvik::netcapture
