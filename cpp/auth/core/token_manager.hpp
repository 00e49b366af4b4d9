// TokenManager: one JWT per backend system, cached in the credential store.
#pragma once

#include "auth/core/module_state.hpp"

namespace tarvik::jwt {

// Creates the TokenManager type for `module` and adds it as the module attribute.
void add_token_manager_type(PyObject* module, JwtState& state);

}  // namespace tarvik::jwt
