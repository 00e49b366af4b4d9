// Method tables and type slots: the casts the C API's tables need, and the GC helpers of objects
// that hold references in plain `PyObject*` members.
#pragma once

#include "common/pyref.hpp"

// After Python.h, which it needs.
#include <structmember.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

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

// The C function behind a built-in method, read from a bound method through the public accessors,
// called with no arguments for any exact instance of the type that defines it. This skips the
// method descriptor's own call machinery (argument tuple, recursion guard), which costs as much as
// a cheap method itself; the function still checks and parses its (empty) arguments as usual.
class NoArgumentCall {
 public:
  NoArgumentCall() noexcept = default;

  // Empty unless `bound` is a built-in method whose calling convention this can call with no
  // arguments (a METH_METHOD function needs its defining class, and METH_O needs an argument).
  static NoArgumentCall of(PyObject* bound) noexcept {
    NoArgumentCall call;
    if (bound == nullptr || !PyCFunction_Check(bound)) return call;
    const int convention = PyCFunction_GetFlags(bound) & ~METH_COEXIST;
    switch (convention) {
      case METH_NOARGS:
      case METH_VARARGS:
      case METH_VARARGS | METH_KEYWORDS:
      case METH_FASTCALL:
      case METH_FASTCALL | METH_KEYWORDS:
        call.function_ = PyCFunction_GetFunction(bound);
        call.convention_ = convention;
        return call;
      default:  // METH_O, METH_METHOD, class and static methods
        return call;
    }
  }

  explicit operator bool() const noexcept { return function_ != nullptr; }

  // `self.<method>()`: a new reference, or null with the error set.
  PyObject* operator()(PyObject* self) const noexcept {
    PyObject* result = nullptr;
    switch (convention_) {
      case METH_NOARGS:
        result = function_(self, nullptr);
        break;
      case METH_FASTCALL:
        result = reinterpret_cast<FastFunction>(reinterpret_cast<void (*)()>(function_))(self, nullptr, 0);
        break;
      case METH_FASTCALL | METH_KEYWORDS:
        result =
            reinterpret_cast<FastKeywordsFunction>(reinterpret_cast<void (*)()>(function_))(self, nullptr, 0, nullptr);
        break;
      default: {
        PyObject* no_arguments = PyTuple_New(0);
        if (no_arguments == nullptr) return nullptr;
        if (convention_ == METH_VARARGS) {
          result = function_(self, no_arguments);
        } else {
          result = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(function_))(
              self, no_arguments, nullptr);
        }
        Py_DECREF(no_arguments);
      }
    }
    // The check the call machinery makes: a result and an error never come together.
    if (result == nullptr && !PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "a built-in method returned NULL without setting an exception");
    } else if (result != nullptr && PyErr_Occurred()) {
      Py_DECREF(result);
      result = nullptr;
      PyErr_SetString(PyExc_SystemError, "a built-in method returned a result with an exception set");
    }
    return result;
  }

 private:
  // The METH_FASTCALL shapes (public under these names only from 3.13).
  using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
  using FastKeywordsFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

  PyCFunction function_ = nullptr;
  int convention_ = 0;
};

// The GC slots of a heap type whose instances hold references in the `Members` (pointers to
// `PyObject*` members of `Object`) and, when `Weakrefs` is not null, a weak reference list.
//
//   using Gc = GcSlots<RecorderObject, &RecorderObject::weakrefs, &RecorderObject::dict>;
//   {Py_tp_traverse, reinterpret_cast<void*>(Gc::traverse)}, ...
template <class Object, auto Weakrefs, auto... Members>
struct GcSlots {
  static Object* of(PyObject* self) noexcept { return reinterpret_cast<Object*>(self); }

  // tp_traverse: the members, and the type a heap type's instance holds.
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    int status = 0;
    ((status = status != 0 ? status : (of(self)->*Members != nullptr ? visit(of(self)->*Members, arg) : 0)), ...);
    return status;
  }

  // tp_clear: each member is emptied before its old value is dropped, as Py_CLEAR does.
  static int clear(PyObject* self) noexcept {
    ((void)[](PyObject * &member) noexcept { Py_CLEAR(member); }(of(self)->*Members), ...);
    return 0;
  }

  // The first steps of a tp_dealloc: out of the collector's sight, weak references cleared.
  static void untrack(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    if constexpr (Weakrefs != nullptr) {
      if (of(self)->*Weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    }
  }

  // The last steps: the members cleared, the memory freed and the type's reference dropped.
  static void release(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
  }

  // tp_dealloc of an instance with nothing to finalize.
  static void dealloc(PyObject* self) noexcept {
    untrack(self);
    release(self);
  }
};

// A type's own slots followed by its GC slots (traverse, clear and `dealloc`, by default the
// plain one) and the terminating entry: what a PyType_Spec's `slots` points to.
template <class Gc, size_t N>
std::array<PyType_Slot, N + 4> with_gc_slots(const PyType_Slot (&slots)[N], destructor dealloc = Gc::dealloc) noexcept {
  std::array<PyType_Slot, N + 4> all{};
  std::copy(std::begin(slots), std::end(slots), all.begin());
  all[N] = {Py_tp_traverse, reinterpret_cast<void*>(Gc::traverse)};
  all[N + 1] = {Py_tp_clear, reinterpret_cast<void*>(Gc::clear)};
  all[N + 2] = {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)};
  all[N + 3] = {0, nullptr};
  return all;
}

// A subclassable GC type whose instances keep a dictionary in `dict` and weak references in
// `weakrefs`: its member table, its `__dict__` accessor, and its `PyType_Spec`.
template <class Object>
struct InstanceDict {
  static inline PyMemberDef members[] = {
      {"__dictoffset__", T_PYSSIZET, offsetof(Object, dict), READONLY, nullptr},
      {"__weaklistoffset__", T_PYSSIZET, offsetof(Object, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr},
  };
  static inline PyGetSetDef getset[] = {
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  // The type's own slots, then the members, the accessor, the GC slots of `Gc` and the end.
  template <class Gc, size_t N>
  static std::array<PyType_Slot, N + 6> slots(const PyType_Slot (&own)[N]) noexcept {
    PyType_Slot with_dict[N + 2];
    std::copy(std::begin(own), std::end(own), with_dict);
    with_dict[N] = {Py_tp_members, members};
    with_dict[N + 1] = {Py_tp_getset, getset};
    return with_gc_slots<Gc>(with_dict);
  }

  static PyType_Spec spec(const char* name, PyType_Slot* slots) noexcept {
    return {name, sizeof(Object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  }
};

}  // namespace tarvik
