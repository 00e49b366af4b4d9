#include "capture_coroutine.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/args.hpp"
#include "common/names.hpp"
#include "module_state.hpp"
#include "netloc.hpp"
#include "recorder.hpp"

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

// ---- the coroutine object --------------------------------------------------------------------

enum class Stage : unsigned char { Created, Suspended, Running, Finished };

struct CaptureCoroutine {
  PyObject_HEAD PyObject* recorder;
  PyObject* response;
  PyObject* section;
  PyObject* url_keyword;
  PyObject* url;       // the response's URL, read once when the capture starts
  PyObject* awaiting;  // the iterator of `response.json()` while the capture is suspended on it
  PyObject* weakrefs;
  Stage stage;
};

CaptureCoroutine* as_capture(PyObject* object) noexcept { return reinterpret_cast<CaptureCoroutine*>(object); }

void clear_references(CaptureCoroutine* capture) noexcept {
  Py_CLEAR(capture->recorder);
  Py_CLEAR(capture->response);
  Py_CLEAR(capture->section);
  Py_CLEAR(capture->url_keyword);
  Py_CLEAR(capture->url);
  Py_CLEAR(capture->awaiting);
}

// The capture is over, however it ended: everything it held is released at once, as a native
// coroutine drops its frame. A pending exception is kept.
void finish(CaptureCoroutine* capture) noexcept {
  capture->stage = Stage::Finished;
  PendingError pending;
  clear_references(capture);
}

// Runs `body`; false when it raised (the Python error is then set).
template <class Body>
bool attempt(Body&& body) noexcept {
  Ref outcome = Ref::steal_or_null(guarded([&] {
    body();
    return Ref::none();
  }));
  return static_cast<bool>(outcome);
}

PySendResult completed(CaptureCoroutine* capture, PyObject** result) noexcept {
  finish(capture);
  *result = Ref::none().release();
  return PYGEN_RETURN;
}

PySendResult failed(CaptureCoroutine* capture, PyObject** result) noexcept {
  finish(capture);
  *result = nullptr;
  return PYGEN_ERROR;
}

// An exception raised where the capture awaits the body: ordinary errors end the capture
// quietly, cancellation and other interruptions go on to the awaiting task.
PySendResult raise_at_await(CaptureCoroutine* capture, PyObject** result) noexcept {
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return completed(capture, result);
  }
  return failed(capture, result);
}

// Structure test and recording, once the body has been decoded.
PySendResult record_payload(CaptureCoroutine* capture, PyObject* payload, PyObject** result) noexcept {
  const bool ok = attempt([&] {
    Ref recorder = Ref::borrow(capture->recorder);
    Ref response = Ref::borrow(capture->response);
    Ref section = Ref::borrow(capture->section);
    Ref url = Ref::borrow(capture->url);
    if (!recorder_matches(recorder.get(), section.get(), payload)) return;
    Ref status = get_attr(response.get(), TARVIK_NAME("status"));
    Ref record = Ref::steal(PyDict_New());
    check_status(PyDict_SetItem(record.get(), TARVIK_NAME("url"), url.get()));
    check_status(PyDict_SetItem(record.get(), TARVIK_NAME("status"), status.get()));
    check_status(PyDict_SetItem(record.get(), TARVIK_NAME("payload"), payload));
    Ref responses = get_attr(recorder.get(), TARVIK_NAME("responses"));
    check_status(PyObject_SetItem(responses.get(), section.get(), record.get()));
  });
  return ok ? completed(capture, result) : failed(capture, result);
}

// What the awaited iterator did with the value or exception passed into it.
PySendResult after_inner(CaptureCoroutine* capture, PySendResult status, PyObject* value, PyObject** result) noexcept {
  switch (status) {
    case PYGEN_NEXT:
      capture->stage = Stage::Suspended;
      *result = value;
      return PYGEN_NEXT;
    case PYGEN_RETURN: {
      Ref payload = Ref::steal_or_null(value);
      return record_payload(capture, payload.get(), result);
    }
    case PYGEN_ERROR:
      break;
  }
  return raise_at_await(capture, result);
}

// `PyCoro_CheckExact`, or a generator made awaitable by types.coroutine.
bool is_native_coroutine(PyObject* object) noexcept {
  if (PyCoro_CheckExact(object)) return true;
  return PyGen_CheckExact(object) &&
         (reinterpret_cast<PyGenObject*>(object)->gi_code->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

// A native coroutine that some other await is already driving.
bool awaited_elsewhere(PyObject* coroutine) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
  constexpr int8_t kFrameSuspended = -1;  // a suspended coroutine always waits in an await
  return reinterpret_cast<PyCoroObject*>(coroutine)->cr_frame_state == kFrameSuspended;
#else
  Ref awaited = get_attr(coroutine, TARVIK_NAME("cr_await"));
  return awaited.get() != Py_None;
#endif
}

// The iterator that `await awaitable` drives, with the host's messages for what cannot be awaited.
Ref awaitable_iterator(PyObject* awaitable) {
  if (is_native_coroutine(awaitable)) {
    if (PyCoro_CheckExact(awaitable) && awaited_elsewhere(awaitable)) {
      raise(PyExc_RuntimeError, "coroutine is being awaited already");
    }
    return Ref::borrow(awaitable);
  }
  PyAsyncMethods* async = Py_TYPE(awaitable)->tp_as_async;
  if (async == nullptr || async->am_await == nullptr) {
    raise_format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(awaitable)->tp_name);
  }
  Ref iterator = Ref::steal(async->am_await(awaitable));
  if (is_native_coroutine(iterator.get())) raise(PyExc_TypeError, "__await__() returned a coroutine");
  if (!PyIter_Check(iterator.get())) {
    raise_format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(iterator.get())->tp_name);
  }
  return iterator;
}

// `keyword in url`: a byte search when both are one-byte-per-character strings.
bool contains_text(PyObject* url, PyObject* keyword) {
  if (PyUnicode_CheckExact(url) && PyUnicode_CheckExact(keyword) && PyUnicode_KIND(url) == PyUnicode_1BYTE_KIND &&
      PyUnicode_KIND(keyword) == PyUnicode_1BYTE_KIND) {
    const Py_ssize_t keyword_length = PyUnicode_GET_LENGTH(keyword);
    if (keyword_length == 0) return true;
    return memmem(PyUnicode_DATA(url), static_cast<size_t>(PyUnicode_GET_LENGTH(url)), PyUnicode_DATA(keyword),
                  static_cast<size_t>(keyword_length)) != nullptr;
  }
  return check_status(PySequence_Contains(url, keyword)) != 0;
}

// First run: the domain and keyword tests, then the first step into `response.json()`.
PySendResult start(CaptureCoroutine* capture, PyObject** result) noexcept {
  bool wanted = false;
  const bool ok = attempt([&] {
    Ref response = Ref::borrow(capture->response);
    Ref url = get_attr(response.get(), TARVIK_NAME("url"));
    capture->url = Ref(url).release();
    PyObject* domain = PyDict_GetItemWithError(state().module_dict, TARVIK_NAME("SELLERSPRITE_DOMAIN"));
    if (domain == nullptr) {
      if (!PyErr_Occurred()) raise(PyExc_NameError, "name 'SELLERSPRITE_DOMAIN' is not defined");
      throw_error_set();
    }
    Ref domain_ref = Ref::borrow(domain);
    if (!netloc_contains(url.get(), domain_ref.get())) return;
    Ref keyword = Ref::borrow(capture->url_keyword);
    wanted = contains_text(url.get(), keyword.get());
  });
  if (!ok) return failed(capture, result);
  if (!wanted) return completed(capture, result);

  // From here on an ordinary error only ends the capture.
  Ref iterator;
  const bool awaitable_ok = attempt([&] {
    Ref response = Ref::borrow(capture->response);
    Ref awaitable = Ref::steal(PyObject_CallMethodNoArgs(response.get(), TARVIK_NAME("json")));
    iterator = awaitable_iterator(awaitable.get());
  });
  if (!awaitable_ok) return raise_at_await(capture, result);
  capture->awaiting = Ref(iterator).release();
  PyObject* value = nullptr;
  const PySendResult status = PyIter_Send(iterator.get(), Py_None, &value);
  return after_inner(capture, status, value, result);
}

PySendResult capture_send(PyObject* self, PyObject* arg, PyObject** result) noexcept {
  CaptureCoroutine* capture = as_capture(self);
  *result = nullptr;
  switch (capture->stage) {
    case Stage::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case Stage::Finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case Stage::Created:
      if (arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      capture->stage = Stage::Running;
      return start(capture, result);
    case Stage::Suspended:
      break;
  }
  capture->stage = Stage::Running;
  Ref iterator = Ref::borrow(capture->awaiting);
  PyObject* value = nullptr;
  const PySendResult status = PyIter_Send(iterator.get(), arg, &value);
  return after_inner(capture, status, value, result);
}

// The exception in place (set by the caller) is raised inside the capture where it stands.
PySendResult resume_with_exception(CaptureCoroutine* capture, PyObject** result) noexcept {
  *result = nullptr;
  switch (capture->stage) {
    case Stage::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case Stage::Finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case Stage::Created:
      // Raised before the first line: nothing catches it.
      return failed(capture, result);
    case Stage::Suspended:
      break;
  }
  return raise_at_await(capture, result);
}

// A send result as the value of send()/throw(): the yielded value, or StopIteration.
PyObject* as_method_result(PySendResult status, PyObject* result) noexcept {
  if (status == PYGEN_NEXT) return result;
  if (status == PYGEN_RETURN) {
    Ref value = Ref::steal_or_null(result);
    if (value.get() == Py_None) {
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      _PyGen_SetStopIterationValue(value.get());
    }
  }
  return nullptr;
}

PyObject* capture_send_method(PyObject* self, PyObject* arg) {
  PyObject* result = nullptr;
  const PySendResult status = capture_send(self, arg, &result);
  return as_method_result(status, result);
}

PyObject* capture_iternext(PyObject* self) {
  PyObject* result = nullptr;
  const PySendResult status = capture_send(self, Py_None, &result);
  if (status == PYGEN_RETURN) {
    Ref done = Ref::steal_or_null(result);  // always None: no StopIteration value to carry
    return nullptr;
  }
  return status == PYGEN_NEXT ? result : nullptr;
}

PyObject* capture_await(PyObject* self) { return Ref::borrow(self).release(); }

// What `coroutine.__await__()` returns when called as a method: an iterator over the capture, as
// the host's coroutine wrapper is (the `await` statement itself drives the coroutine directly).
struct AwaitIterator {
  PyObject_HEAD PyObject* coroutine;
};

PyObject* await_method(PyObject* self, PyObject*) {
  AwaitIterator* iterator = PyObject_GC_New(AwaitIterator, state().await_iterator_type);
  if (iterator == nullptr) return nullptr;
  iterator->coroutine = Ref::borrow(self).release();
  PyObject_GC_Track(iterator);
  return reinterpret_cast<PyObject*>(iterator);
}

PyObject* iterator_coroutine(PyObject* self) noexcept { return reinterpret_cast<AwaitIterator*>(self)->coroutine; }
PyObject* iterator_self(PyObject* self) { return Ref::borrow(self).release(); }
PyObject* iterator_next(PyObject* self) { return capture_iternext(iterator_coroutine(self)); }
PyObject* iterator_send(PyObject* self, PyObject* value) {
  return capture_send_method(iterator_coroutine(self), value);
}
PyObject* capture_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* capture_close(PyObject* self, PyObject*);
PyObject* iterator_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return capture_throw(iterator_coroutine(self), args, nargs);
}
PyObject* iterator_close(PyObject* self, PyObject*) { return capture_close(iterator_coroutine(self), nullptr); }

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<AwaitIterator*>(self)->coroutine);
  return 0;
}

int iterator_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<AwaitIterator*>(self)->coroutine);
  return 0;
}

void iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  iterator_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Closes the awaited iterator as the host closes a delegate: 0, or -1 with its error set.
int close_iterator(PyObject* iterator) noexcept {
  PyObject* close = nullptr;
  if (_PyObject_LookupAttr(iterator, TARVIK_NAME("close"), &close) < 0) PyErr_WriteUnraisable(iterator);
  if (close == nullptr) return 0;
  Ref method = Ref::steal_or_null(close);
  Ref closed = Ref::steal_or_null(PyObject_CallNoArgs(method.get()));
  return closed ? 0 : -1;
}

// Sets throw()'s exception as the pending one; false (TypeError set) when it cannot be raised.
bool set_thrown_exception(PyObject* type, PyObject* value, PyObject* traceback) noexcept {
  if (traceback == Py_None) {
    traceback = nullptr;
  } else if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return false;
  }
  if (PyExceptionClass_Check(type)) {
    PyObject* normalized_type = Ref::borrow(type).release();
    PyObject* normalized_value = Ref::borrow(value).release();
    PyObject* normalized_traceback = Ref::borrow(traceback).release();
    PyErr_NormalizeException(&normalized_type, &normalized_value, &normalized_traceback);
    PyErr_Restore(normalized_type, normalized_value, normalized_traceback);
    return true;
  }
  if (PyExceptionInstance_Check(type)) {
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return false;
    }
    Ref instance_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(type)));
    Ref instance = Ref::borrow(type);
    Ref trace = traceback != nullptr ? Ref::borrow(traceback) : Ref::steal_or_null(PyException_GetTraceback(type));
    PyErr_Restore(instance_type.release(), instance.release(), trace.release());
    return true;
  }
  PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
               Py_TYPE(type)->tp_name);
  return false;
}

PyObject* capture_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  CaptureCoroutine* capture = as_capture(self);
  if (nargs < 1 || nargs > 3) {
    if (nargs < 1) {
      PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    } else {
      PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    }
    return nullptr;
  }
  PyObject* type = args[0];
  PyObject* value = nargs >= 2 ? args[1] : nullptr;
  PyObject* traceback = nargs == 3 ? args[2] : nullptr;
  PyObject* result = nullptr;

  if (capture->stage == Stage::Suspended) {
    Ref iterator = Ref::borrow(capture->awaiting);
    if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
      capture->stage = Stage::Running;
      const int closed = close_iterator(iterator.get());
      capture->stage = Stage::Suspended;
      if (closed < 0) return as_method_result(resume_with_exception(capture, &result), result);
    } else {
      PyObject* throw_method = nullptr;
      if (_PyObject_LookupAttr(iterator.get(), TARVIK_NAME("throw"), &throw_method) < 0) return nullptr;
      if (throw_method != nullptr) {
        Ref method = Ref::steal_or_null(throw_method);
        capture->stage = Stage::Running;
        Ref yielded = Ref::steal_or_null(PyObject_CallFunctionObjArgs(method.get(), type, value, traceback, nullptr));
        capture->stage = Stage::Suspended;
        if (yielded) return yielded.release();
        PyObject* returned = nullptr;
        PySendResult status = PYGEN_ERROR;
        if (_PyGen_FetchStopIterationValue(&returned) == 0) status = PYGEN_RETURN;
        capture->stage = Stage::Running;
        return as_method_result(after_inner(capture, status, returned, &result), result);
      }
    }
  }
  if (!set_thrown_exception(type, value, traceback)) return nullptr;
  return as_method_result(resume_with_exception(capture, &result), result);
}

PyObject* capture_close(PyObject* self, PyObject*) {
  CaptureCoroutine* capture = as_capture(self);
  switch (capture->stage) {
    case Stage::Finished:
      return Ref::none().release();
    case Stage::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case Stage::Created:
      finish(capture);
      return Ref::none().release();
    case Stage::Suspended:
      break;
  }
  Ref iterator = Ref::borrow(capture->awaiting);
  capture->stage = Stage::Running;
  const int closed = close_iterator(iterator.get());
  capture->stage = Stage::Suspended;
  if (closed == 0) PyErr_SetNone(PyExc_GeneratorExit);
  PyObject* result = nullptr;
  if (resume_with_exception(capture, &result) == PYGEN_RETURN) {
    // The close error was an ordinary one and the capture swallowed it.
    Ref done = Ref::steal_or_null(result);
    return Ref::none().release();
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    return Ref::none().release();
  }
  return nullptr;
}

// A coroutine dropped before it ran warns as the host's do; one dropped while suspended is closed.
void capture_finalize(PyObject* self) {
  CaptureCoroutine* capture = as_capture(self);
  if (capture->stage == Stage::Finished) return;
  PendingError pending;
  if (capture->stage == Stage::Created) {
    // warnings._warn_unawaited_coroutine writes the host's own message (with the origin when
    // tracked); the module is only looked up, never imported, so this also works at shutdown.
    Ref warnings = Ref::steal_or_null(PyImport_GetModule(TARVIK_NAME("warnings")));
    PyErr_Clear();
    Ref warn;
    if (warnings) {
      warn = Ref::steal_or_null(PyObject_GetAttrString(warnings.get(), "_warn_unawaited_coroutine"));
      PyErr_Clear();
    }
    bool warned = false;
    if (warn) {
      Ref outcome = Ref::steal_or_null(PyObject_CallOneArg(warn.get(), self));
      warned = outcome || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", kCaptureQualname) < 0) {
      PyErr_WriteUnraisable(self);
    }
    return;
  }
  Ref closed = Ref::steal_or_null(capture_close(self, nullptr));
  if (!closed && PyErr_Occurred()) PyErr_WriteUnraisable(self);
}

int capture_traverse(PyObject* self, visitproc visit, void* arg) {
  CaptureCoroutine* capture = as_capture(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(capture->recorder);
  Py_VISIT(capture->response);
  Py_VISIT(capture->section);
  Py_VISIT(capture->url_keyword);
  Py_VISIT(capture->url);
  Py_VISIT(capture->awaiting);
  return 0;
}

int capture_clear(PyObject* self) {
  clear_references(as_capture(self));
  return 0;
}

void capture_dealloc(PyObject* self) {
  CaptureCoroutine* capture = as_capture(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (capture->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  if (capture->stage != Stage::Finished) {
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // brought back to life by the finalizer
    PyObject_GC_UnTrack(self);
  }
  clear_references(capture);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* capture_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %s at %p>", kCaptureQualname, self);
}

PyObject* get_capture_name(PyObject*, void*) { return Ref::borrow(TARVIK_NAME("capture_json_response")).release(); }
PyObject* get_capture_qualname(PyObject*, void*) {
  return Ref::borrow(TARVIK_NAME("SellerSpriteApiRecorder.capture_json_response")).release();
}
PyObject* get_cr_await(PyObject* self, void*) {
  CaptureCoroutine* capture = as_capture(self);
  if (capture->stage == Stage::Suspended && capture->awaiting != nullptr) {
    return Ref::borrow(capture->awaiting).release();
  }
  return Ref::none().release();
}
PyObject* get_cr_running(PyObject* self, void*) {
  return bool_ref(as_capture(self)->stage == Stage::Running).release();
}
PyObject* get_cr_suspended(PyObject* self, void*) {
  return bool_ref(as_capture(self)->stage == Stage::Suspended).release();
}
PyObject* get_none(PyObject*, void*) { return Ref::none().release(); }
PyObject* get_code(PyObject*, void*) { return Ref::borrow(state().capture_code).release(); }

#define CAPTURE_FASTCALL(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(name))

PyMethodDef capture_methods[] = {
    {"send", capture_send_method, METH_O,
     "send($self, value, /)\n--\n\nsend(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise "
     "StopIteration."},
    {"throw", CAPTURE_FASTCALL(capture_throw), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nthrow(typ[,val[,tb]]) -> raise exception in coroutine,\nreturn "
     "next iterated value or raise StopIteration."},
    {"close", capture_close, METH_NOARGS, "close($self, /)\n--\n\nclose() -> raise GeneratorExit inside coroutine."},
    {"__await__", await_method, METH_NOARGS | METH_COEXIST,
     "__await__($self, /)\n--\n\nReturn an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef iterator_methods[] = {
    {"send", iterator_send, METH_O, "send($self, value, /)\n--\n\nsend(arg) -> send 'arg' into coroutine."},
    {"throw", CAPTURE_FASTCALL(iterator_throw), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nthrow(typ[,val[,tb]]) -> raise exception in coroutine."},
    {"close", iterator_close, METH_NOARGS, "close($self, /)\n--\n\nclose() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_methods, iterator_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {0, nullptr},
};

PyType_Spec iterator_spec = {
    "tarvik.seller_sprite_legacy.scraping.netcapture.capture_json_response_await", sizeof(AwaitIterator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,   iterator_slots,
};

PyGetSetDef capture_getset[] = {
    {"__name__", get_capture_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_capture_qualname, nullptr, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef capture_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CaptureCoroutine, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot capture_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(capture_await)},
    {Py_am_send, reinterpret_cast<void*>(capture_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(capture_iternext)},
    {Py_tp_methods, capture_methods},
    {Py_tp_getset, capture_getset},
    {Py_tp_members, capture_members},
    {Py_tp_traverse, reinterpret_cast<void*>(capture_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(capture_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(capture_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(capture_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(capture_repr)},
    {0, nullptr},
};

PyType_Spec capture_spec = {
    "tarvik.seller_sprite_legacy.scraping.netcapture.capture_json_response_coroutine",
    sizeof(CaptureCoroutine),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    capture_slots,
};

// ---- the coroutine-function descriptor -------------------------------------------------------

struct CaptureFunction {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* annotations;
};

constexpr Signature<4> kCaptureSignature{
    "capture_json_response",
    {arg("self"), arg("response"), kwarg("section", Kind::Str), kwarg("url_keyword", Kind::Str)}};

PyObject* function_vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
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
      PyObject* section_name = TARVIK_NAME("section");
      PyObject* keyword_name = TARVIK_NAME("url_keyword");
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
    CaptureCoroutine* capture = PyObject_GC_New(CaptureCoroutine, state().coroutine_type);
    if (capture == nullptr) throw_error_set();
    capture->recorder = Ref::borrow(recorder).release();
    capture->response = Ref::borrow(response).release();
    capture->section = Ref::borrow(section).release();
    capture->url_keyword = Ref::borrow(url_keyword).release();
    capture->url = nullptr;
    capture->awaiting = nullptr;
    capture->weakrefs = nullptr;
    capture->stage = Stage::Created;
    PyObject_GC_Track(capture);
    return reinterpret_cast<PyObject*>(capture);
  });
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Ref::borrow(self).release();
  return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) { return PyUnicode_FromFormat("<function %s at %p>", kCaptureQualname, self); }

PyObject* get_function_doc(PyObject*, void*) { return PyUnicode_FromString(kCaptureDoc); }
PyObject* get_text_signature(PyObject*, void*) { return PyUnicode_FromString(kCaptureTextSignature); }
PyObject* get_module_name(PyObject*, void*) { return PyUnicode_FromString(kModuleName); }
PyObject* get_annotations(PyObject* self, void*) {
  return Ref::borrow(reinterpret_cast<CaptureFunction*>(self)->annotations).release();
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Ref old = Ref::steal_or_null(reinterpret_cast<CaptureFunction*>(self)->annotations);
  reinterpret_cast<CaptureFunction*>(self)->annotations = Ref::borrow(value).release();
  return 0;
}
// asyncio's own marker for coroutine functions, fetched when asked for.
PyObject* get_is_coroutine(PyObject*, void*) {
  return guarded([] {
    Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
    return get_attr(coroutines.get(), TARVIK_NAME("_is_coroutine"));
  });
}

PyGetSetDef function_getset[] = {
    {"__name__", get_capture_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_capture_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module_name, nullptr, nullptr, nullptr},
    {"__doc__", get_function_doc, nullptr, nullptr, nullptr},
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
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<CaptureFunction*>(self)->annotations);
  return 0;
}

int function_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<CaptureFunction*>(self)->annotations);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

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
Ref make_capture_code() {
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kModuleName, "capture_json_response", 1)));
  Ref replace = get_attr(empty.get(), TARVIK_NAME("replace"));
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

void make_capture_types(PyObject* module) {
  Ref coroutine_type = Ref::steal(PyType_FromModuleAndSpec(module, &capture_spec, nullptr));
  Ref function_type = Ref::steal(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
  Ref iterator_type = Ref::steal(PyType_FromModuleAndSpec(module, &iterator_spec, nullptr));
  Ref code = make_capture_code();

  // asyncio accepts what collections.abc.Coroutine recognises.
  Ref abc = Ref::steal(PyImport_ImportModule("_collections_abc"));
  Ref coroutine_abc = get_attr(abc.get(), TARVIK_NAME("Coroutine"));
  Ref registered =
      Ref::steal(PyObject_CallMethodOneArg(coroutine_abc.get(), TARVIK_NAME("register"), coroutine_type.get()));

  state().coroutine_type = reinterpret_cast<PyTypeObject*>(coroutine_type.release());
  state().function_type = reinterpret_cast<PyTypeObject*>(function_type.release());
  state().await_iterator_type = reinterpret_cast<PyTypeObject*>(iterator_type.release());
  state().capture_code = code.release();
}

Ref make_capture_function() {
  CaptureFunction* function = PyObject_GC_New(CaptureFunction, state().function_type);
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
