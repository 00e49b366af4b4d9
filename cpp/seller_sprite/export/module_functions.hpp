// The export module's functions, generated from one table (module_functions.cpp).
#pragma once

#include "common/names.hpp"

namespace tarvik::xlsx {

// NULL-terminated, for PyModule_AddFunctions.
PyMethodDef* module_functions() noexcept;

}  // namespace tarvik::xlsx
