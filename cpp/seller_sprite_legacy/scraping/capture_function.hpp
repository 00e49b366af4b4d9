// capture_json_response as the class sees it: a function-like descriptor (name, code object
// flagged as a coroutine, defaults, annotations) that binds to an instance as a method, so the
// host's coroutine-function checks and signature reader see `async def
// capture_json_response(self, response, *, section, url_keyword)`. Calling it checks the
// arguments at once and returns a new capture coroutine.
#pragma once

#include "module_state.hpp"

namespace tarvik::netcapture {

// Creates the descriptor's type and the code object it shows, and keeps them in `state`.
void make_function_type(PyObject* module, State& state);

// The descriptor stored on the class as `capture_json_response`.
Ref make_capture_function(State& state);

}  // namespace tarvik::netcapture
