// The six fixed lookup tables (site time zones and labels, the service's code labels).
#pragma once

#include "common/names.hpp"

namespace tarvik::xlsx {

// Builds the six tables in their fixed order and sets them as module attributes.
void add_tables(PyObject* module);

}  // namespace tarvik::xlsx
