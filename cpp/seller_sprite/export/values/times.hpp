// Epoch-millisecond timestamps and the time zones of sites. `module` gives the time tables
// (SITE_TIMEZONES, SITE_TIME_LABELS), looked up as module attributes at each use.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// The zone of `site` (exactly a str), upper-cased: its IANA zone, or a fixed offset when the
// time zone database has none.
Ref timezone_for_site(XlsxState& state, PyObject* module, PyObject* site);
// The UTC date of a millisecond timestamp; "" for a blank value.
Ref date_millis(XlsxState& state, PyObject* value);
// The China time and the site's time of a millisecond timestamp, on two lines.
Ref keyword_reverse_updated_time(XlsxState& state, PyObject* module, PyObject* value, PyObject* site);

}  // namespace tarvik::xlsx
