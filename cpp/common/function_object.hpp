// A function-like object made in C++, for what a method descriptor cannot be:
//  - a class's `__init__`: the host's signature reader binds whatever a class's `__init__` is to the
//    class itself (3.13 does so for every descriptor), which a C method descriptor refuses. Set as
//    the class's `__init__`, it is also what the class's tp_init calls (the host's generic slot looks
//    `__init__` up and calls it, so a subclass's own `__init__` is obeyed);
//  - a coroutine method: it shows a code object flagged as a coroutine, defaults and annotations, so
//    the host's coroutine-function checks and signature reader see an `async def`.
// Looked up on an instance it gives a bound method, on the class itself, as a Python function does.
#pragma once

#include <structmember.h>

#include <cstddef>

#include "common/function_table.hpp"
#include "common/methods.hpp"

namespace tarvik {

// What a function says about itself and what calling it runs. All texts have static storage.
struct FunctionInfo {
  const char* name;            // "__init__"
  const char* qualname;        // "TokenManager.__init__"
  const char* module_name;     // the defining module's dotted name
  const char* text_signature;  // "($self, store, registry)"
  const char* doc;             // the docstring, or nullptr for None
  vectorcallfunc call;         // called with the function object itself first
};

struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionInfo* info;
  PyObject* owner;        // the class it is a method of, shown as __objclass__; null when not shown
  PyObject* code;         // the code object it shows; null: no __code__, defaults or annotations
  PyObject* annotations;  // a dict, with a code object only
};

namespace function_object_detail {

inline FunctionObject* as_function(PyObject* self) noexcept { return reinterpret_cast<FunctionObject*>(self); }

inline PyObject* descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

inline PyObject* repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %s at %p>", as_function(self)->info->qualname, self);
}

inline PyObject* text_or_none(const char* text) noexcept {
  return text == nullptr ? Py_NewRef(Py_None) : PyUnicode_FromString(text);
}

// An attribute this function does not have.
inline PyObject* absent(PyObject* self, const char* name) noexcept {
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(self)->tp_name, name);
  return nullptr;
}

inline PyObject* get_name(PyObject* self, void*) noexcept { return text_or_none(as_function(self)->info->name); }
inline PyObject* get_qualname(PyObject* self, void*) noexcept {
  return text_or_none(as_function(self)->info->qualname);
}
inline PyObject* get_module(PyObject* self, void*) noexcept {
  return text_or_none(as_function(self)->info->module_name);
}
inline PyObject* get_doc(PyObject* self, void*) noexcept { return text_or_none(as_function(self)->info->doc); }
inline PyObject* get_text_signature(PyObject* self, void*) noexcept {
  return text_or_none(as_function(self)->info->text_signature);
}
// The class that defines it, as a C method of the class says (tools read it to tell a method of the
// class itself from an inherited one); None once the cycle collector emptied it.
inline PyObject* get_objclass(PyObject* self, void*) noexcept {
  const FunctionObject* function = as_function(self);
  if (function->code != nullptr) return absent(self, "__objclass__");
  return Py_NewRef(function->owner != nullptr ? function->owner : Py_None);
}
inline PyObject* get_code(PyObject* self, void*) noexcept {
  PyObject* code = as_function(self)->code;
  return code != nullptr ? Py_NewRef(code) : absent(self, "__code__");
}
inline PyObject* get_no_defaults(PyObject* self, void*) noexcept {
  return as_function(self)->code != nullptr ? Py_NewRef(Py_None) : absent(self, "__defaults__");
}
inline PyObject* get_annotations(PyObject* self, void*) noexcept {
  const FunctionObject* function = as_function(self);
  if (function->code == nullptr) return absent(self, "__annotations__");
  return function->annotations != nullptr ? Py_NewRef(function->annotations) : PyDict_New();
}
inline int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
  FunctionObject* function = as_function(self);
  if (function->code == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "__annotations__ cannot be set here");
    return -1;
  }
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  // The new value is in place before the old one is dropped (its finaliser may read it).
  Ref old = Ref::steal_or_null(function->annotations);
  function->annotations = Py_NewRef(value);
  return 0;
}
// asyncio's own marker for coroutine functions (3.11's asyncio.iscoroutinefunction reads it).
inline PyObject* get_is_coroutine(PyObject* self, void*) noexcept {
  const FunctionObject* function = as_function(self);
  if (function->code == nullptr) return absent(self, "_is_coroutine");
  PyObject* coroutines = PyImport_ImportModule("asyncio.coroutines");
  if (coroutines == nullptr) return nullptr;
  PyObject* marker = PyObject_GetAttrString(coroutines, "_is_coroutine");
  Py_DECREF(coroutines);
  return marker;
}

inline PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__objclass__", get_objclass, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_no_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_no_defaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

using Gc =
    GcSlots<FunctionObject, nullptr, &FunctionObject::owner, &FunctionObject::code, &FunctionObject::annotations>;

inline auto slots = with_gc_slots<Gc>({
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
});

// A class's `__init__` called without an instance, or with one of another class: the errors of a C
// method of the class; else `Body(instance, remaining arguments)`.
template <PyObject* (*Body)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept>
PyObject* init_call(PyObject* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  const FunctionObject* init = as_function(function);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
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
  return Body(args[0], args + 1, nargs - 1, kwnames);
}

}  // namespace function_object_detail

// The type of a module's function objects: "package.module.function" (static storage).
inline Ref make_function_type(PyObject* module, const char* type_name) {
  PyType_Spec type_layout = {
      type_name,
      sizeof(FunctionObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL |
          Py_TPFLAGS_METHOD_DESCRIPTOR,
      function_object_detail::slots.data(),
  };
  return Ref::steal(PyType_FromModuleAndSpec(module, &type_layout, nullptr));
}

// A function object of `type` (made by make_function_type). `owner` is shown as __objclass__;
// `code`, when given, makes it function-like (a code object, no defaults, annotations).
inline Ref new_function(PyObject* type, const FunctionInfo& info, PyObject* owner, PyObject* code) {
  auto* function = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(type));
  if (function == nullptr) throw_error_set();
  function->vectorcall = info.call;
  function->info = &info;
  function->owner = Py_XNewRef(owner);
  function->code = Py_XNewRef(code);
  function->annotations = nullptr;
  Ref made = Ref::steal(reinterpret_cast<PyObject*>(function));
  if (code != nullptr) function->annotations = Ref::steal(PyDict_New()).release();
  PyObject_GC_Track(function);
  return made;
}

// `init_call<Body>` as a class's `__init__`.
template <PyObject* (*Body)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept>
inline constexpr vectorcallfunc init_body = function_object_detail::init_call<Body>;

// The `__init__` of a type made from the module `Definition`, from one Method row
// (`Method{signature("__init__", ...), "docstring or nullptr", body}`): its entry point runs the
// row's body as a method of `State`, and its text signature comes from the row's signature.
template <class State, const auto& Row, PyModuleDef& Definition>
struct InitFunction {
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return detail::call_method<State, Definition>(Row, self, args, nargs, kwnames);
  }

  // `qualname` ("Class.__init__") and `module_name` have static storage.
  static constexpr FunctionInfo info(const char* qualname, const char* module_name) {
    return {Row.signature.function, qualname, module_name, text_signature<Row, true>.data(), Row.text, init_body<call>};
  }
};

// Makes `owner.__init__` the function described by `info` (its `call` made by `init_body`).
inline void install_init_function(PyObject* function_type, PyObject* owner, const FunctionInfo& info) {
  Ref function = new_function(function_type, info, owner, nullptr);
  check_status(PyObject_SetAttrString(owner, "__init__", function.get()));
}

}  // namespace tarvik
