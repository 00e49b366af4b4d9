// Objects the recorder's types share, made once when the module loads and kept for the process.
#pragma once

#include "common/pyref.hpp"

namespace tarvik::netcapture {

struct ModuleState {
  PyTypeObject* recorder_type = nullptr;        // SellerSpriteApiRecorder
  PyTypeObject* coroutine_type = nullptr;       // what capture_json_response returns
  PyTypeObject* function_type = nullptr;        // the coroutine-function descriptor's type
  PyTypeObject* await_iterator_type = nullptr;  // what coroutine.__await__() returns
  PyObject* module_dict = nullptr;              // globals: SELLERSPRITE_DOMAIN is read from here at each use
  PyObject* capture_code = nullptr;             // code object describing capture_json_response
  PyObject* matches_descriptor = nullptr;       // the class's own _matches_section_payload
};

ModuleState& state() noexcept;

inline constexpr const char kModuleName[] = "tarvik.seller_sprite_legacy.scraping.netcapture";
inline constexpr const char kCaptureQualname[] = "SellerSpriteApiRecorder.capture_json_response";

}  // namespace tarvik::netcapture
