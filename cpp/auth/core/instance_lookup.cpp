#include "auth/core/instance_lookup.hpp"

#include <cstddef>
#include <cstdint>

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

// Reads whether `self` is plain (see JwtState::PlainView). With `values`, also that the class has
// nothing named `_store` or `_registry` (so the instance dict's values are what the lookup finds),
// and those values. `object`, the only other class in the MRO, is immutable and defines none of
// the four names.
bool read_plain(JwtState& st, PyObject* self, JwtState::PlainView* values) {
  PyTypeObject* type = Py_TYPE(self);
  if (reinterpret_cast<PyObject*>(type) != st.manager_type) return false;
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != 2 ||
      PyTuple_GET_ITEM(mro, 0) != reinterpret_cast<PyObject*>(type) ||
      PyTuple_GET_ITEM(mro, 1) != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
    return false;
  }
  PyObject* class_dict = type->tp_dict;
  if (class_dict == nullptr || !PyDict_CheckExact(class_dict)) return false;
  PyObject* store_name = TARVIK_NAME_IN(st, "_store");
  PyObject* registry_name = TARVIK_NAME_IN(st, "_registry");
  PyObject* found = nullptr;
  if (!peek(class_dict, TARVIK_NAME_IN(st, "_is_valid"), &found) || found != st.own_is_valid) return false;
  if (!peek(class_dict, TARVIK_NAME_IN(st, "token_status"), &found) || found != st.own_token_status) return false;
  if (values != nullptr) {
    if (!peek(class_dict, store_name, &found) || found != nullptr) return false;
    if (!peek(class_dict, registry_name, &found) || found != nullptr) return false;
  }

  // The instance dict: nothing but `_store` and `_registry`, keyed by the interned names (any other
  // key, an equal string among them, sends the caller to the generic lookup).
  PyObject* dict = reinterpret_cast<TokenManagerObject*>(self)->dict;
  PyObject* store = nullptr;
  PyObject* registry = nullptr;
  if (dict != nullptr) {
    if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) > 2) return false;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (key == store_name) {
        store = value;
      } else if (key == registry_name) {
        registry = value;
      } else {
        return false;
      }
    }
  }
  if (values != nullptr) {
    values->dict = dict;
    values->store = store;
    values->registry = registry;
  }
  return true;
}

#if TARVIK_HAVE_WATCHERS
// The plain view of `self`, read again when something it rests on may have changed; null when
// `self` is not plain.
const JwtState::PlainView* current_plain_view(JwtState& st, PyObject* self) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(self)) != st.manager_type) return nullptr;
  PyObject* dict = reinterpret_cast<TokenManagerObject*>(self)->dict;
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(self));
  JwtState::PlainView& view = st.plain_views[(address * 0x9E3779B97F4A7C15ULL) >> 61];
  if (view.manager == self && view.changes == watched_changes() && view.dict == dict) {
    return view.plain ? &view : nullptr;
  }
  // Counted before reading: a change made meanwhile leaves the view stale for the next call.
  const std::uint64_t before = watched_changes();
  const bool watched = st.watchers.watch(Py_TYPE(self)) && (dict == nullptr || st.watchers.watch(dict));
  JwtState::PlainView read;
  read.plain = read_plain(st, self, &read);
  read.manager = self;
  read.dict = dict;
  read.changes = watched ? before : kNeverCurrent;
  view = read;
  return view.plain ? &view : nullptr;
}
#endif

}  // namespace

namespace {

// `self.<name>`: the plain view's value when it has one (`kept` names it), else the host's lookup.
Ref instance_attribute(JwtState& st, PyObject* self, PyObject* JwtState::PlainView::*kept, PyObject* name) {
#if TARVIK_HAVE_WATCHERS
  if (const auto* view = current_plain_view(st, self); view != nullptr && view->*kept != nullptr) {
    return Ref::borrow(view->*kept);
  }
#else
  (void)st;
  (void)kept;
#endif
  return get_attr(self, name);
}

}  // namespace

Ref store_of(JwtState& st, PyObject* self) {
  return instance_attribute(st, self, &JwtState::PlainView::store, TARVIK_NAME_IN(st, "_store"));
}

Ref registry_of(JwtState& st, PyObject* self) {
  return instance_attribute(st, self, &JwtState::PlainView::registry, TARVIK_NAME_IN(st, "_registry"));
}

bool own_methods_in_place(JwtState& st, PyObject* self) {
#if TARVIK_HAVE_WATCHERS
  return current_plain_view(st, self) != nullptr;
#else
  return read_plain(st, self, nullptr);
#endif
}

}  // namespace tarvik::jwt
