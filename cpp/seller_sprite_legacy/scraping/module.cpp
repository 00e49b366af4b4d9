// Module netcapture: the SellerSprite response recorder.
#include "capture_coroutine.hpp"
#include "common/names.hpp"
#include "module_state.hpp"
#include "recorder.hpp"

namespace tarvik::netcapture {

ModuleState& state() noexcept {
  static ModuleState shared;
  return shared;
}

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "netcapture", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

Ref create_module() {
  Ref module = Ref::steal(PyModule_Create(&module_def));
  make_capture_types(module.get());
  Ref recorder = make_recorder_type(module.get());
  Ref capture = make_capture_function();
  set_attr(recorder.get(), TARVIK_NAME("capture_json_response"), capture.get());
  check_status(PyModule_AddObjectRef(module.get(), "SellerSpriteApiRecorder", recorder.get()));

  // Lower-case domain of the SellerSprite web site; read from the module at each capture.
  Ref domain = Ref::steal(PyUnicode_FromString("sellersprite.com"));
  check_status(PyModule_AddObjectRef(module.get(), "SELLERSPRITE_DOMAIN", domain.get()));

  state().recorder_type = reinterpret_cast<PyTypeObject*>(Ref(recorder).release());
  state().module_dict = Ref::borrow(PyModule_GetDict(module.get())).release();
  return module;
}

}  // namespace
}  // namespace tarvik::netcapture

PyMODINIT_FUNC PyInit_netcapture(void) {
  return tarvik::guarded([] { return tarvik::netcapture::create_module(); });
}
