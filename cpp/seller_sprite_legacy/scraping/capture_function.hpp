// capture_json_response as the class sees it: a function object showing a code object flagged as
// a coroutine, so the host's coroutine-function checks and signature reader see `async def
// capture_json_response(self, response, *, section, url_keyword)`. Calling it checks the arguments
// at once and returns a new capture coroutine.
#pragma once

#include "module_state.hpp"

namespace tarvik::netcapture {

// The descriptor stored on the class as `capture_json_response`; its type is kept in `state`.
Ref make_capture_function(PyObject* module, NetcaptureState& state);

}  // namespace tarvik::netcapture
