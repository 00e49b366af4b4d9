// What `coroutine.__await__()` returns when called as a method: an iterator over the capture, as
// the host's coroutine wrapper is (the `await` statement itself drives the coroutine directly).
#pragma once

#include "module_state.hpp"

namespace tarvik::netcapture {

Ref make_await_iterator_type(PyObject* module);

Ref new_await_iterator(NetcaptureState& state, PyObject* coroutine);

}  // namespace tarvik::netcapture
