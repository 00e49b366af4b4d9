// SellerSpriteApiRecorder: the class, its section structure rules, payload retrieval and saving.
#pragma once

#include "module_state.hpp"

namespace tarvik::netcapture {

// Creates the recorder class (without capture_json_response, which the module adds) and keeps it,
// and its own structure-test method, in `state`.
Ref make_recorder_type(PyObject* module, NetcaptureState& state);

// The structure rule of one section: `section` is an exact str, `payload` any value.
bool matches_section_payload(NetcaptureState& state, PyObject* section, PyObject* payload);

// `recorder._matches_section_payload(section, payload)` as a truth value: the built-in rule
// unless a subclass, the class or the instance has replaced the method.
bool recorder_matches(NetcaptureState& state, PyObject* recorder, PyObject* section, PyObject* payload);

}  // namespace tarvik::netcapture
