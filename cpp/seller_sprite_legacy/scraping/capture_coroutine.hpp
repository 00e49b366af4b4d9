// capture_json_response: a coroutine function written natively.
//
// The class attribute is a function-like descriptor (name, code object flagged as a coroutine,
// defaults, annotations) that binds to an instance as a method, so the host's coroutine-function
// checks and signature reader see `async def capture_json_response(self, response, *, section,
// url_keyword)`. Calling it checks the arguments at once and returns a coroutine object that the
// event loop drives like a native one; it suspends only while awaiting `response.json()`.
#pragma once

#include "common/pyref.hpp"

namespace tarvik::netcapture {

// Creates the coroutine type (registered as a collections.abc.Coroutine) and the descriptor type.
void make_capture_types(PyObject* module);

// The descriptor stored on the class as `capture_json_response`.
Ref make_capture_function();

}  // namespace tarvik::netcapture
