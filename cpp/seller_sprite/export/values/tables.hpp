// The six fixed lookup tables (site time zones and labels, the service's code labels).
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// Builds the six tables in their fixed order and sets them as module attributes.
void add_tables(XlsxState& state, PyObject* module);

}  // namespace tarvik::xlsx
