// TokenManager: one JWT per backend system, cached in the credential store.
#pragma once

#include "common/pyref.hpp"

namespace tarvik::jwt {

// Creates the TokenManager type for `module` and adds it as the module attribute.
void add_token_manager_type(PyObject* module);

}  // namespace tarvik::jwt
