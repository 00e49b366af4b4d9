/*
 * Builds the callable that sits on the recorder class and answers each call to it. One signature
 * constant drives the argument parser, the text signature and the code object, so the three agree.
 * Setup stores the function type in the module state, then joins it with the code object and the
 * vectorcall entry. A call finds the state through the function's own type, checks its arguments
 * and returns a capture that has not started, so a bad argument raises at the call, not at the
 * await.
 */
#include "capture_function.hpp"

#include "capture_coroutine.hpp"
#include "common/args.hpp"
#include "common/function_object.hpp"
#include "common/function_table.hpp"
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

// The order here fixes both the indexes read from the parser's result and the order of
// co_varnames, so moving a parameter also means changing function_vectorcall.
constexpr Signature<4> kCaptureSignature{
    "capture_json_response",
    {arg("self"), arg("response"), kwarg("section", Kind::Str), kwarg("url_keyword", Kind::Str)}};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return in_module_of(self, [&](NetcaptureState& state) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* recorder = nullptr;
    PyObject* response = nullptr;
    PyObject* section = nullptr;
    PyObject* url_keyword = nullptr;
    // The usual call, `capture_json_response(response, section=..., url_keyword=...)` with
    // interned keyword names, is recognised by identity; everything else gets the full parser.
    if (nargs == 2 && kwnames != nullptr && PyTuple_GET_SIZE(kwnames) == 2) {
      // Keyword values follow the positional ones in kwnames order: after two positionals, args[2]
      // belongs to the first name and args[3] to the second.
      PyObject* first = PyTuple_GET_ITEM(kwnames, 0);
      PyObject* second = PyTuple_GET_ITEM(kwnames, 1);
      PyObject* section_name = TARVIK_NAME_IN(state, "section");
      PyObject* keyword_name = TARVIK_NAME_IN(state, "url_keyword");
      if (first == section_name && second == keyword_name) {
        section = args[2];
        url_keyword = args[3];
      } else if (first == keyword_name && second == section_name) {
        section = args[3];
        url_keyword = args[2];
      }
      // Null means neither order of names matched. A passed None is an object, not null, so it
      // still reaches the kind checks.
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
    return new_capture(state, recorder, response, section, url_keyword);
  });
}

// A code object that describes `async def capture_json_response(self, response, *, section,
// url_keyword)`, made from the signature: what the host reads for the coroutine-function test and
// the signature.
Ref make_capture_code(NetcaptureState& state) {
  // Code objects are immutable, so this empty one serves only to supply the replace method, which
  // returns a filled-in copy.
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kModuleName, kCaptureSignature.function, 1)));
  Ref replace = get_attr(empty.get(), TARVIK_NAME_IN(state, "replace"));
  long positional = 0;
  long keyword_only = 0;
  Ref varnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kCaptureSignature.params.size())));
  for (Py_ssize_t i = 0; const Param& param : kCaptureSignature.params) {
    // self and response are positional, section and url_keyword keyword-only: 2 and 2, so
    // co_nlocals is 4, matching the length of co_varnames.
    ++(param.keyword_only ? keyword_only : positional);
    PyTuple_SET_ITEM(varnames.get(), i++, Ref::steal(PyUnicode_FromString(param.name)).release());
  }
  Ref argcount = Ref::steal(PyLong_FromLong(positional));
  Ref kwonly = Ref::steal(PyLong_FromLong(keyword_only));
  Ref nlocals = Ref::steal(PyLong_FromLong(positional + keyword_only));
  Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE));
  Ref qualname = Ref::steal(PyUnicode_FromString(kCaptureQualname));
  Ref kwnames = Ref::steal(Py_BuildValue("(ssssss)", "co_argcount", "co_kwonlyargcount", "co_nlocals", "co_varnames",
                                         "co_flags", "co_qualname"));
  // All six values are passed by keyword, so this array must keep the order of kwnames.
  PyObject* args[] = {argcount.get(), kwonly.get(), nlocals.get(), varnames.get(), flags.get(), qualname.get()};
  return Ref::steal(PyObject_Vectorcall(replace.get(), args, 0, kwnames.get()));
}

}  // namespace

Ref make_capture_function(PyObject* module, NetcaptureState& state) {
  static const FunctionInfo info{kCaptureSignature.function,
                                 kCaptureQualname,
                                 kModuleName,
                                 text_signature<kCaptureSignature, false>.data(),
                                 kCaptureDoc,
                                 function_vectorcall};
  // Must be set before new_function below and before make_recorder_type, which uses the same type
  // for __init__.
  state.function_type =
      make_function_type(module, "tarvik.seller_sprite_legacy.scraping.netcapture.function").release();
  Ref code = make_capture_code(state);
  return new_function(state.function_type, info, nullptr, code.get());
}

}  // namespace tarvik::netcapture
