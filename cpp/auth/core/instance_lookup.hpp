// How TokenManager's methods reach `self._store`, `self._registry`, `self._is_valid` and
// `self.token_status`: the host's attribute lookup, with a shortcut for the own methods of a plain
// instance.
#pragma once

#include "auth/core/module_state.hpp"

namespace tarvik::jwt {

struct TokenManagerObject {
  PyObject_HEAD PyObject* dict;
  PyObject* weakrefs;
};

// `self._store` and `self._registry`, as strong references: whatever runs later (the store, the
// registry, a key's __eq__) may drop the instance's own.
Ref store_of(JwtState& state, PyObject* self);
Ref registry_of(JwtState& state, PyObject* self);

// True when `self` is a plain TokenManager: exactly this module's class, whose own dict still holds
// its own `_is_valid` and `token_status`, and whose instance dict holds nothing but `_store` and
// `_registry`. Then `self._is_valid` and `self.token_status` find the class's own methods, which
// may run without the call machinery. Read afresh at every call.
bool own_methods_in_place(JwtState& state, PyObject* self);

// True when `self.<name>` finds `own`, the class's own method, as the host's lookup would: the
// generic lookup, a class attribute that is exactly that descriptor and no instance attribute of
// that name.
bool resolves_to_own(PyObject* self, PyObject* name, PyObject* own);

// The attribute `name` of `type` as the host's lookup along the MRO finds it in the class dicts
// (descriptors are not bound); empty when it is found in none, or when a class dict cannot be read
// directly.
Ref class_attribute(PyTypeObject* type, PyObject* name);

}  // namespace tarvik::jwt
