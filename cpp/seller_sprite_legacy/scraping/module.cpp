// Module netcapture: the SellerSprite response recorder.
#include "capture_coroutine.hpp"
#include "capture_function.hpp"
#include "common/names.hpp"
#include "module_state.hpp"
#include "recorder.hpp"

namespace tarvik::netcapture {
namespace {

void fill_module(PyObject* module, NetcaptureState& state) {
  make_capture_types(module, state);
  Ref capture = make_capture_function(module, state);
  Ref recorder = make_recorder_type(module, state);
  set_attr(recorder.get(), TARVIK_NAME_IN(state, "capture_json_response"), capture.get());
  check_status(PyModule_AddObjectRef(module, "SellerSpriteApiRecorder", recorder.get()));

  // Lower-case domain of the SellerSprite web site; read from the module's globals at each capture.
  Ref domain = Ref::steal(PyUnicode_FromString("sellersprite.com"));
  check_status(PyModule_AddObjectRef(module, "SELLERSPRITE_DOMAIN", domain.get()));
}

}  // namespace

PyModuleDef module_def =
    ModuleDefinition<NetcaptureState, fill_module, Interpreters::OwnGil>::make("netcapture", nullptr, nullptr);

}  // namespace tarvik::netcapture

PyMODINIT_FUNC PyInit_netcapture(void) { return PyModuleDef_Init(&tarvik::netcapture::module_def); }
