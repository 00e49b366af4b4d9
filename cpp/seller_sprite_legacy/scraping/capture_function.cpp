#include "capture_function.hpp"

#include <structmember.h>

#include <cstddef>

#include "capture_coroutine.hpp"
#include "common/args.hpp"
#include "common/methods.hpp"
#include "common/names.hpp"

namespace tarvik::netcapture {
namespace {

constexpr const char kCaptureDoc[] =
    "按 URL 关键词捕获 JSON 响应。\n"
    "\n"
    "Args:\n"
    "    response: Playwright response 对象。\n"
    "    section: 响应所属业务分区，例如 frequency 或 keyword_mining。\n"
    "    url_keyword: URL 中用于匹配接口的关键词。";

constexpr const char kCaptureTextSignature[] = "(self, response, *, section, url_keyword)";

struct CaptureFunction {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* annotations;
};

CaptureFunction* as_function(PyObject* object) noexcept { return reinterpret_cast<CaptureFunction*>(object); }

constexpr Signature<4> kCaptureSignature{
    "capture_json_response",
    {arg("self"), arg("response"), kwarg("section", Kind::Str), kwarg("url_keyword", Kind::Str)}};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return in_module_of(self, [&](State& st) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* recorder = nullptr;
    PyObject* response = nullptr;
    PyObject* section = nullptr;
    PyObject* url_keyword = nullptr;
    // The usual call, `capture_json_response(response, section=..., url_keyword=...)` with
    // interned keyword names, is recognised by identity; everything else gets the full parser.
    if (nargs == 2 && kwnames != nullptr && PyTuple_GET_SIZE(kwnames) == 2) {
      PyObject* first = PyTuple_GET_ITEM(kwnames, 0);
      PyObject* second = PyTuple_GET_ITEM(kwnames, 1);
      PyObject* section_name = TARVIK_NAME_IN(st, "section");
      PyObject* keyword_name = TARVIK_NAME_IN(st, "url_keyword");
      if (first == section_name && second == keyword_name) {
        section = args[2];
        url_keyword = args[3];
      } else if (first == keyword_name && second == section_name) {
        section = args[3];
        url_keyword = args[2];
      }
      if (section != nullptr) {
        require_kind(section, "section", Kind::Str);
        require_kind(url_keyword, "url_keyword", Kind::Str);
        recorder = args[0];
        response = args[1];
      }
    }
    if (section == nullptr) {
      const auto parsed = kCaptureSignature.parse(args, static_cast<Py_ssize_t>(nargsf), kwnames);
      recorder = parsed[0];
      response = parsed[1];
      section = parsed[2];
      url_keyword = parsed[3];
    }
    return new_capture(st, recorder, response, section, url_keyword);
  });
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) { return PyUnicode_FromFormat("<function %s at %p>", kCaptureQualname, self); }

PyObject* get_name(PyObject* self, void*) {
  return in_module_of(self, [](State& st) { return Ref::borrow(TARVIK_NAME_IN(st, "capture_json_response")); });
}
PyObject* get_qualname(PyObject* self, void*) {
  return in_module_of(self, [](State& st) { return Ref::borrow(TARVIK_NAME_IN(st, kCaptureQualname)); });
}
PyObject* get_doc(PyObject*, void*) { return PyUnicode_FromString(kCaptureDoc); }
PyObject* get_text_signature(PyObject*, void*) { return PyUnicode_FromString(kCaptureTextSignature); }
PyObject* get_module_name(PyObject*, void*) { return PyUnicode_FromString(kModuleName); }
PyObject* get_none(PyObject*, void*) { return Py_NewRef(Py_None); }
PyObject* get_code(PyObject* self, void*) {
  return in_module_of(self, [](State& st) {
    PyObject* code = st.capture_code;
    if (code == nullptr) raise(PyExc_SystemError, "netcapture module was cleared");
    return Ref::borrow(code);
  });
}
PyObject* get_annotations(PyObject* self, void*) {
  PyObject* annotations = as_function(self)->annotations;
  if (annotations == nullptr) return PyDict_New();
  return Py_NewRef(annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  // The new value is in place before the old one is dropped (its finaliser may read it).
  Ref old = Ref::steal_or_null(as_function(self)->annotations);
  as_function(self)->annotations = Py_NewRef(value);
  return 0;
}
// asyncio's own marker for coroutine functions, fetched when asked for.
PyObject* get_is_coroutine(PyObject* self, void*) {
  return in_module_of(self, [](State& st) {
    Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
    return get_attr(coroutines.get(), TARVIK_NAME_IN(st, "_is_coroutine"));
  });
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module_name, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(CaptureFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  return traverse_members<&CaptureFunction::annotations>(as_function(self), visit, arg);
}

int function_clear(PyObject* self) {
  clear_members<&CaptureFunction::annotations>(as_function(self));
  return 0;
}

void function_dealloc(PyObject* self) { dealloc_members<&CaptureFunction::annotations>(as_function(self)); }

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "tarvik.seller_sprite_legacy.scraping.netcapture.coroutine_function",
    sizeof(CaptureFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

// A code object that describes `async def capture_json_response(self, response, *, section,
// url_keyword)`: what the host reads for the coroutine-function test and the signature.
Ref make_capture_code(State& st) {
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kModuleName, "capture_json_response", 1)));
  Ref replace = get_attr(empty.get(), TARVIK_NAME_IN(st, "replace"));
  Ref argcount = Ref::steal(PyLong_FromLong(2));
  Ref kwonly = Ref::steal(PyLong_FromLong(2));
  Ref nlocals = Ref::steal(PyLong_FromLong(4));
  Ref varnames = Ref::steal(Py_BuildValue("(ssss)", "self", "response", "section", "url_keyword"));
  Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE));
  Ref qualname = Ref::steal(PyUnicode_FromString(kCaptureQualname));
  Ref kwnames = Ref::steal(Py_BuildValue("(ssssss)", "co_argcount", "co_kwonlyargcount", "co_nlocals", "co_varnames",
                                         "co_flags", "co_qualname"));
  PyObject* args[] = {argcount.get(), kwonly.get(), nlocals.get(), varnames.get(), flags.get(), qualname.get()};
  return Ref::steal(PyObject_Vectorcall(replace.get(), args, 0, kwnames.get()));
}

}  // namespace

void make_function_type(PyObject* module, State& state) {
  state.function_type = Ref::steal(PyType_FromModuleAndSpec(module, &function_spec, nullptr)).release();
  state.capture_code = make_capture_code(state).release();
}

Ref make_capture_function(State& state) {
  CaptureFunction* function = PyObject_GC_New(CaptureFunction, reinterpret_cast<PyTypeObject*>(state.function_type));
  if (function == nullptr) throw_error_set();
  function->vectorcall = function_vectorcall;
  function->annotations = nullptr;
  Ref owned = Ref::steal(reinterpret_cast<PyObject*>(function));
  function->annotations = PyDict_New();
  if (function->annotations == nullptr) throw_error_set();
  PyObject_GC_Track(function);
  return owned;
}

}  // namespace tarvik::netcapture
