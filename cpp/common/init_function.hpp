// A class's `__init__` as a small function-like object instead of a method descriptor.
//
// The host's signature reader binds whatever a class's `__init__` is to the class itself (3.13
// does so for every descriptor), which a C method descriptor refuses. This object binds as a
// Python function does: looked up on an instance it gives a bound method, on the class itself.
// Set as the class's `__init__`, it also becomes what the class's tp_init calls (the host's
// generic slot looks `__init__` up and calls it, so a subclass's own `__init__` is obeyed).
#pragma once

#include <structmember.h>

#include <cstddef>
#include <cstring>

#include "common/methods.hpp"

namespace tarvik {

// What an `__init__` function says about itself and what it runs. All texts have static storage.
struct InitFunctionInfo {
  const char* qualname;        // "TokenManager.__init__"
  const char* module_name;     // the defining module's dotted name
  const char* text_signature;  // "($self, store, registry)"
  const char* doc;             // the docstring, or nullptr for None
  // The body, called with the instance (already checked to be one of the class) and the
  // remaining arguments; an entry point of its own (runs its body through guarded_in).
  PyObject* (*body)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
};

namespace init_function_detail {

struct InitFunction {
  PyObject_HEAD vectorcallfunc vectorcall;
  const InitFunctionInfo* info;
  PyObject* owner;  // the class whose `__init__` this is
};

inline InitFunction* as_init(PyObject* self) noexcept { return reinterpret_cast<InitFunction*>(self); }

inline PyObject* call(PyObject* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  const InitFunction* init = as_init(function);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // Called without an instance, or with one of another class: the errors of a C method of the class.
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "unbound method %s() needs an argument", init->info->qualname);
    return nullptr;
  }
  PyTypeObject* owner = reinterpret_cast<PyTypeObject*>(init->owner);
  if (owner == nullptr) {  // emptied by the cycle collector
    PyErr_SetString(PyExc_ReferenceError, "the class of this __init__ is gone");
    return nullptr;
  }
  if (!PyObject_TypeCheck(args[0], owner)) {
    PyErr_Format(PyExc_TypeError, "descriptor '__init__' for '%.100s' objects doesn't apply to a '%.100s' object",
                 owner->tp_name, Py_TYPE(args[0])->tp_name);
    return nullptr;
  }
  return init->info->body(args[0], args + 1, nargs - 1, kwnames);
}

inline PyObject* descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

inline PyObject* repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %s at %p>", as_init(self)->info->qualname, self);
}

inline PyObject* text_or_none(const char* text) noexcept {
  return text == nullptr ? Py_NewRef(Py_None) : PyUnicode_FromString(text);
}
inline PyObject* get_doc(PyObject* self, void*) noexcept { return text_or_none(as_init(self)->info->doc); }
inline PyObject* get_text_signature(PyObject* self, void*) noexcept {
  return text_or_none(as_init(self)->info->text_signature);
}
inline PyObject* get_name(PyObject*, void*) noexcept { return PyUnicode_FromString("__init__"); }
inline PyObject* get_qualname(PyObject* self, void*) noexcept { return text_or_none(as_init(self)->info->qualname); }
inline PyObject* get_module(PyObject* self, void*) noexcept { return text_or_none(as_init(self)->info->module_name); }
// The class that defines it, as a C method of the class says (tools read it to tell an `__init__`
// of the class itself from an inherited one).
inline PyObject* get_objclass(PyObject* self, void*) noexcept {
  PyObject* owner = as_init(self)->owner;
  return Py_NewRef(owner != nullptr ? owner : Py_None);
}

inline PyGetSetDef getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__objclass__", get_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(InitFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline int traverse(PyObject* self, visitproc visit, void* arg) {
  return traverse_members<&InitFunction::owner>(as_init(self), visit, arg);
}
inline int clear(PyObject* self) {
  clear_members<&InitFunction::owner>(as_init(self));
  return 0;
}
inline void dealloc(PyObject* self) { dealloc_members<&InitFunction::owner>(as_init(self)); }

inline PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {0, nullptr},
};

}  // namespace init_function_detail

// Makes `owner.__init__` the function described by `info`. `type_name` (static storage) is the
// dotted name of the function's type, made for `module`: "package.module.init_function".
inline void install_init_function(PyObject* module, PyObject* owner, const char* type_name,
                                  const InitFunctionInfo& info) {
  namespace detail = init_function_detail;
  PyType_Spec type_spec = {
      type_name,
      sizeof(detail::InitFunction),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL |
          Py_TPFLAGS_METHOD_DESCRIPTOR,
      detail::slots,
  };
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
  auto* init = PyObject_GC_New(detail::InitFunction, reinterpret_cast<PyTypeObject*>(type.get()));
  if (init == nullptr) throw_error_set();
  init->vectorcall = detail::call;
  init->info = &info;
  init->owner = Py_NewRef(owner);
  PyObject_GC_Track(init);
  Ref function = Ref::steal(reinterpret_cast<PyObject*>(init));
  check_status(PyObject_SetAttrString(owner, "__init__", function.get()));
}

}  // namespace tarvik
