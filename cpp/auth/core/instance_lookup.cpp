#include "auth/core/instance_lookup.hpp"

#include <cstddef>

namespace tarvik::jwt {

Ref class_attribute(PyTypeObject* type, PyObject* name) {
  if (type->tp_mro == nullptr || !PyTuple_CheckExact(type->tp_mro)) return Ref();
  Ref mro = Ref::borrow(type->tp_mro);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
    PyObject* dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
    if (dict == nullptr || !PyDict_CheckExact(dict)) return Ref();
    PyObject* found = nullptr;
    if (check_status(PyDict_GetItemRef(dict, name, &found)) == 1) return Ref::steal(found);
  }
  return Ref();
}

bool resolves_to_own(PyObject* self, PyObject* name, PyObject* own) {
  PyTypeObject* type = Py_TYPE(self);
  if (own == nullptr || type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_dictoffset != static_cast<Py_ssize_t>(offsetof(TokenManagerObject, dict))) {
    return false;
  }
  if (class_attribute(type, name).get() != own) return false;
  PyObject* dict = reinterpret_cast<TokenManagerObject*>(self)->dict;
  if (dict == nullptr) return true;
  Ref held = Ref::borrow(dict);
  PyObject* found = nullptr;
  const int present = check_status(PyDict_GetItemRef(held.get(), name, &found));
  Py_XDECREF(found);
  return present == 0;
}

namespace {

// `dict[name]` of an exact dict, borrowed and used before anything else runs; null when absent.
// False when the lookup failed (a key's __eq__ raised): the error is dropped, and the caller takes
// the generic lookup, which meets it again.
bool peek(PyObject* dict, PyObject* name, PyObject** found) noexcept {
  *found = PyDict_GetItemWithError(dict, name);
  if (*found != nullptr || !PyErr_Occurred()) return true;
  PyErr_Clear();
  return false;
}

}  // namespace

bool own_methods_in_place(JwtState& state, PyObject* self) {
  // `object`, the only other class in the MRO, is immutable and defines neither name.
  PyTypeObject* type = Py_TYPE(self);
  if (reinterpret_cast<PyObject*>(type) != state.manager_type) return false;
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != 2 ||
      PyTuple_GET_ITEM(mro, 0) != reinterpret_cast<PyObject*>(type) ||
      PyTuple_GET_ITEM(mro, 1) != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
    return false;
  }
  PyObject* class_dict = type->tp_dict;
  if (class_dict == nullptr || !PyDict_CheckExact(class_dict)) return false;
  PyObject* found = nullptr;
  if (!peek(class_dict, TARVIK_NAME_IN(state, "_is_valid"), &found) || found != state.own_is_valid) return false;
  if (!peek(class_dict, TARVIK_NAME_IN(state, "token_status"), &found) || found != state.own_token_status) return false;

  // The instance dict: nothing but `_store` and `_registry`, keyed by the interned names (any other
  // key, an equal string among them, sends the caller to the generic lookup).
  PyObject* dict = reinterpret_cast<TokenManagerObject*>(self)->dict;
  if (dict == nullptr) return true;
  if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) > 2) return false;
  PyObject* store_name = TARVIK_NAME_IN(state, "_store");
  PyObject* registry_name = TARVIK_NAME_IN(state, "_registry");
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (key != store_name && key != registry_name) return false;
  }
  return true;
}

Ref store_of(JwtState& state, PyObject* self) { return get_attr(self, TARVIK_NAME_IN(state, "_store")); }

Ref registry_of(JwtState& state, PyObject* self) { return get_attr(self, TARVIK_NAME_IN(state, "_registry")); }

}  // namespace tarvik::jwt
