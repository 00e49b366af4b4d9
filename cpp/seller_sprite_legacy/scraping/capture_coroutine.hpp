// The coroutine object that capture_json_response returns, written natively. The event loop drives
// it like a native coroutine; it suspends only while awaiting `response.json()`.
#pragma once

#include "module_state.hpp"

namespace tarvik::netcapture {

// Creates the coroutine type (registered as a collections.abc.Coroutine) and the type of what
// its __await__() returns, and keeps them in `state`.
void make_capture_types(PyObject* module, State& state);

// A new, not yet started capture of `response` for `section` (all arguments already checked).
Ref new_capture(State& state, PyObject* recorder, PyObject* response, PyObject* section, PyObject* url_keyword);

}  // namespace tarvik::netcapture
