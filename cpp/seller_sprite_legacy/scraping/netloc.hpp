// The research service's domain test on a response URL.
#pragma once

#include "module_state.hpp"

namespace tarvik::netcapture {

// `domain in urllib.parse.urlsplit(url).netloc.lower()`. Plain ASCII URLs are split here; every
// other URL (non-ASCII text, tabs or line breaks, leading blanks, bracketed hosts, objects that
// are not exactly str) goes through the host's urlsplit, whose errors propagate.
bool netloc_contains(NetcaptureState& state, PyObject* url, PyObject* domain);

}  // namespace tarvik::netcapture
