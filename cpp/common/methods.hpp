// Method tables and type slots: the casts the C API's tables need, and the GC helpers of objects
// that hold references in plain `PyObject*` members.
#pragma once

#include "common/pyref.hpp"

namespace tarvik {

// Any C function of an entry point's shape as a method table's `ml_meth`.
template <auto Function>
PyCFunction as_cfunction() noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

template <class Function>
PyCFunction as_cfunction(Function* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// tp_traverse of an object whose references are the `Members` (pointers to PyObject* members); a
// heap type's instances also visit their type.
template <auto... Members, class Object>
int traverse_members(Object* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(reinterpret_cast<PyObject*>(self)));
  int status = 0;
  ((status = status != 0 ? status : (self->*Members != nullptr ? visit(self->*Members, arg) : 0)), ...);
  return status;
}

// tp_clear of the same members.
template <auto... Members, class Object>
void clear_members(Object* self) noexcept {
  // Each member is emptied before its old value is dropped, as Py_CLEAR does.
  ((void)[](PyObject * &member) noexcept { Py_CLEAR(member); }(self->*Members), ...);
}

// tp_dealloc of a GC heap type's instance holding the `Members`: untracks, clears, frees and
// drops the instance's reference to its type.
template <auto... Members, class Object>
void dealloc_members(Object* self) noexcept {
  PyObject* object = reinterpret_cast<PyObject*>(self);
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  clear_members<Members...>(self);
  type->tp_free(object);
  Py_DECREF(type);
}

}  // namespace tarvik
