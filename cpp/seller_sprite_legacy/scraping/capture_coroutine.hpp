// The coroutine object that capture_json_response returns, written natively. The event loop drives
// it like a native coroutine; it suspends only while awaiting `response.json()`.
#pragma once

#include "module_state.hpp"

namespace tarvik::netcapture {

// Creates the coroutine type (registered as a collections.abc.Coroutine) and the type of what
// its __await__() returns, and keeps them in `state`.
void make_capture_types(PyObject* module, NetcaptureState& state);

// A new, not yet started capture of `response` for `section` (all arguments already checked).
Ref new_capture(NetcaptureState& state, PyObject* recorder, PyObject* response, PyObject* section,
                PyObject* url_keyword);

// The coroutine's protocol for the iterator its __await__() returns: next(), send(value),
// throw(typ[, val[, tb]]) and close(); each answers a new reference, or null with the error set.
PyObject* capture_next(PyObject* coroutine);
PyObject* capture_send_value(PyObject* coroutine, PyObject* value);
PyObject* capture_throw_args(PyObject* coroutine, PyObject* const* args, Py_ssize_t nargs);
PyObject* capture_close_now(PyObject* coroutine);

}  // namespace tarvik::netcapture
