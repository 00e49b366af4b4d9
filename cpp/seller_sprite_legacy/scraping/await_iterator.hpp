// What `coroutine.__await__()` returns when called as a method: an iterator over the capture, as
// the host's coroutine wrapper is (the `await` statement itself drives the coroutine directly).
#pragma once

#include "module_state.hpp"

namespace tarvik::netcapture {

Ref make_await_iterator_type(PyObject* module);

Ref new_await_iterator(State& state, PyObject* coroutine);

// The capture's own operations, which the iterator passes on (capture_coroutine.cpp).
PyObject* capture_next(PyObject* coroutine);
PyObject* capture_send_value(PyObject* coroutine, PyObject* value);
PyObject* capture_throw_args(PyObject* coroutine, PyObject* const* args, Py_ssize_t nargs);
PyObject* capture_close_now(PyObject* coroutine);

}  // namespace tarvik::netcapture
