#include "capture_coroutine.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>

#include "await_iterator.hpp"
#include "common/methods.hpp"
#include "common/names.hpp"
#include "netloc.hpp"
#include "recorder.hpp"

namespace tarvik::netcapture {
namespace {

// Created: not yet started. Suspended: waiting on `awaiting`. Running: inside a call of its own
// (send, throw, close), which refuses every other call until it has set the next stage.
// Finished: over, whatever the ending; it holds nothing any more.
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

using CaptureGc = GcSlots<CaptureCoroutine, &CaptureCoroutine::weakrefs, &CaptureCoroutine::recorder,
                          &CaptureCoroutine::response, &CaptureCoroutine::section, &CaptureCoroutine::url_keyword,
                          &CaptureCoroutine::url, &CaptureCoroutine::awaiting>;

CaptureCoroutine* as_capture(PyObject* object) noexcept { return reinterpret_cast<CaptureCoroutine*>(object); }

// Runs an entry point of the coroutine `self` with its module's state (the module held) and `self` kept
// alive for the whole call, whatever the code it runs drops. `fail` is what a missing state gives.
template <class Result, class Body>
Result run_entry(PyObject* self, Result fail, Body&& body) noexcept {
  HeldState held(self);
  if (held.state() == nullptr) return fail;
  Ref keep = Ref::borrow(self);
  return body(*held.state(), as_capture(self));
}

// The capture is over, however it ended: everything it held is released at once, as a native
// coroutine drops its frame. A pending exception is kept.
void finish(CaptureCoroutine* capture) noexcept {
  capture->stage = Stage::Finished;
  PendingError pending;
  CaptureGc::clear(reinterpret_cast<PyObject*>(capture));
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
  *result = Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// The capture ends with the pending error. A StopIteration leaving it would read as a normal
// return: like any coroutine, it becomes RuntimeError, with the StopIteration as its cause.
PySendResult failed(CaptureCoroutine* capture, PyObject** result) noexcept {
  finish(capture);
  *result = nullptr;
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* stop = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* error = PyErr_GetRaisedException();
    if (error != nullptr && stop != nullptr) {
      PyException_SetCause(error, Py_NewRef(stop));
      PyException_SetContext(error, Py_NewRef(stop));
    }
    Py_XDECREF(stop);
    PyErr_SetRaisedException(error);
  }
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
PySendResult record_payload(NetcaptureState& state, CaptureCoroutine* capture, PyObject* payload,
                            PyObject** result) noexcept {
  const bool ok = attempt([&] {
    Ref recorder = Ref::borrow(capture->recorder);
    Ref response = Ref::borrow(capture->response);
    Ref section = Ref::borrow(capture->section);
    Ref url = Ref::borrow(capture->url);
    if (!recorder_matches(state, recorder.get(), section.get(), payload)) return;
    Ref status = get_attr(response.get(), TARVIK_NAME_IN(state, "status"));
    Ref record = Ref::steal(PyDict_New());
    check_status(PyDict_SetItem(record.get(), TARVIK_NAME_IN(state, "url"), url.get()));
    check_status(PyDict_SetItem(record.get(), TARVIK_NAME_IN(state, "status"), status.get()));
    check_status(PyDict_SetItem(record.get(), TARVIK_NAME_IN(state, "payload"), payload));
    Ref responses = get_attr(recorder.get(), TARVIK_NAME_IN(state, "responses"));
    check_status(PyObject_SetItem(responses.get(), section.get(), record.get()));
  });
  return ok ? completed(capture, result) : failed(capture, result);
}

// What the awaited iterator did with the value or exception passed into it.
PySendResult after_inner(NetcaptureState& state, CaptureCoroutine* capture, PySendResult status, PyObject* value,
                         PyObject** result) noexcept {
  switch (status) {
    case PYGEN_NEXT:
      capture->stage = Stage::Suspended;
      *result = value;
      return PYGEN_NEXT;
    case PYGEN_RETURN: {
      Ref payload = Ref::steal_or_null(value);
      return record_payload(state, capture, payload.get(), result);
    }
    case PYGEN_ERROR:
      break;
  }
  return raise_at_await(capture, result);
}

// A native coroutine, or a generator made awaitable by types.coroutine.
bool is_native_coroutine(NetcaptureState& state, PyObject* object) {
  if (PyCoro_CheckExact(object)) return true;
  if (!PyGen_CheckExact(object)) return false;
  Ref code = Ref::steal(generator_code(object));
  Ref flags = get_attr(code.get(), TARVIK_NAME_IN(state, "co_flags"));
  const long value = PyLong_AsLong(flags.get());
  if (value == -1 && PyErr_Occurred()) throw_error_set();
  return (value & CO_ITERABLE_COROUTINE) != 0;
}

// The iterator that `await awaitable` drives, with the host's messages for what cannot be awaited.
Ref awaitable_iterator(NetcaptureState& state, PyObject* awaitable) {
  if (is_native_coroutine(state, awaitable)) {
    // A coroutine that some other await is driving, as the host tells it: it awaits something.
    if (PyCoro_CheckExact(awaitable) && get_attr(awaitable, TARVIK_NAME_IN(state, "cr_await")).get() != Py_None) {
      raise(PyExc_RuntimeError, "coroutine is being awaited already");
    }
    return Ref::borrow(awaitable);
  }
  PyAsyncMethods* async = Py_TYPE(awaitable)->tp_as_async;
  if (async == nullptr || async->am_await == nullptr) {
    raise_format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(awaitable)->tp_name);
  }
  Ref iterator = Ref::steal(async->am_await(awaitable));
  if (is_native_coroutine(state, iterator.get())) raise(PyExc_TypeError, "__await__() returned a coroutine");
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

// First run (the capture is Running): the domain and keyword tests, then the first step into
// `response.json()`.
PySendResult start(NetcaptureState& state, CaptureCoroutine* capture, PyObject** result) noexcept {
  bool wanted = false;
  const bool ok = attempt([&] {
    Ref response = Ref::borrow(capture->response);
    Ref url = get_attr(response.get(), TARVIK_NAME_IN(state, "url"));
    capture->url = Ref(url).release();
    Ref domain = module_global(state.module, TARVIK_NAME_IN(state, "SELLERSPRITE_DOMAIN"));
    if (!netloc_contains(state, url.get(), domain.get())) return;
    Ref keyword = Ref::borrow(capture->url_keyword);
    wanted = contains_text(url.get(), keyword.get());
  });
  if (!ok) return failed(capture, result);
  if (!wanted) return completed(capture, result);

  // From here on an ordinary error only ends the capture.
  Ref iterator;
  const bool awaitable_ok = attempt([&] {
    Ref response = Ref::borrow(capture->response);
    Ref awaitable = call_method(response.get(), TARVIK_NAME_IN(state, "json"));
    iterator = awaitable_iterator(state, awaitable.get());
  });
  if (!awaitable_ok) return raise_at_await(capture, result);
  capture->awaiting = Ref(iterator).release();
  PyObject* value = nullptr;
  const PySendResult status = PyIter_Send(iterator.get(), Py_None, &value);
  return after_inner(state, capture, status, value, result);
}

// The refusals of a coroutine that cannot run now; true when `capture` may go on.
bool may_run(CaptureCoroutine* capture) noexcept {
  switch (capture->stage) {
    case Stage::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return false;
    case Stage::Finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return false;
    case Stage::Created:
    case Stage::Suspended:
      break;
  }
  return true;
}

PySendResult send_into(NetcaptureState& state, CaptureCoroutine* capture, PyObject* arg, PyObject** result) noexcept {
  *result = nullptr;
  if (!may_run(capture)) return PYGEN_ERROR;
  if (capture->stage == Stage::Created) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    capture->stage = Stage::Running;
    return start(state, capture, result);
  }
  capture->stage = Stage::Running;
  Ref iterator = Ref::borrow(capture->awaiting);
  PyObject* value = nullptr;
  const PySendResult status = PyIter_Send(iterator.get(), arg, &value);
  return after_inner(state, capture, status, value, result);
}

PySendResult capture_send(PyObject* self, PyObject* arg, PyObject** result) noexcept {
  *result = nullptr;
  return run_entry(self, PYGEN_ERROR, [&](NetcaptureState& state, CaptureCoroutine* capture) {
    return send_into(state, capture, arg, result);
  });
}

// A send result as the value of send()/throw(): the yielded value, or StopIteration.
PyObject* as_method_result(PySendResult status, PyObject* result) noexcept {
  if (status == PYGEN_NEXT) return result;
  if (status == PYGEN_RETURN) {
    Ref value = Ref::steal_or_null(result);
    if (value.get() == Py_None) {
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      set_stop_iteration_value(value.get());
    }
  }
  return nullptr;
}

// Closes the awaited iterator as the host closes a delegate: 0, or -1 with its error set.
int close_iterator(NetcaptureState& state, PyObject* iterator) noexcept {
  PyObject* name = nullptr;
  PyObject* close = nullptr;
  {
    Ref found = Ref::steal_or_null(guarded([&] { return Ref::borrow(TARVIK_NAME_IN(state, "close")); }));
    if (!found) return -1;
    name = found.get();
    if (PyObject_GetOptionalAttr(iterator, name, &close) < 0) PyErr_WriteUnraisable(iterator);
  }
  if (close == nullptr) return 0;
  Ref method = Ref::steal_or_null(close);
  Ref closed = Ref::steal_or_null(PyObject_CallNoArgs(method.get()));
  return closed ? 0 : -1;
}

// throw()'s arguments as one exception instance, normalised as the host's throw() does; NULL with
// the error set when they cannot be raised. A failure to build the instance is itself the error
// to raise: `*usable` is false only for the argument errors that throw() reports to its caller.
PyObject* thrown_exception(PyObject* type, PyObject* value, PyObject* traceback, bool* usable,
                           bool* built = nullptr) noexcept {
  *usable = false;
  bool ignored = false;
  if (built == nullptr) built = &ignored;
  *built = false;
  if (traceback == Py_None) {
    traceback = nullptr;
  } else if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  if (PyExceptionClass_Check(type)) {
    *usable = true;
    Ref instance;
    int is_instance = 0;
    if (value != nullptr && PyExceptionInstance_Check(value)) {
      is_instance = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value)), type);
    }
    if (is_instance > 0) {
      instance = Ref::borrow(value);
    } else if (is_instance == 0) {
      PyObject* made = nullptr;
      if (value == nullptr || value == Py_None) {
        made = PyObject_CallNoArgs(type);
      } else if (PyTuple_Check(value)) {
        made = PyObject_Call(type, value, nullptr);
      } else {
        made = PyObject_CallOneArg(type, value);
      }
      instance = Ref::steal_or_null(made);
      if (instance && !PyExceptionInstance_Check(instance.get())) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                     Py_TYPE(instance.get())->tp_name);
        instance = Ref();
      }
    }
    // The error of building it is what gets raised instead.
    if (!instance) return PyErr_GetRaisedException();
    if (traceback != nullptr && PyException_SetTraceback(instance.get(), traceback) < 0) {
      return PyErr_GetRaisedException();
    }
    *built = true;
    return instance.release();
  }
  if (PyExceptionInstance_Check(type)) {
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    *usable = true;
    if (traceback != nullptr && PyException_SetTraceback(type, traceback) < 0) return PyErr_GetRaisedException();
    *built = true;
    return Py_NewRef(type);
  }
  PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
               Py_TYPE(type)->tp_name);
  return nullptr;
}

// throw() into a capture that is Running on its behalf and has no awaited iterator to pass the
// exception to (or the iterator could not take it): raised where the capture stands. `back` is
// the stage to return to when the arguments are refused.
PySendResult throw_here(CaptureCoroutine* capture, Stage back, PyObject* type, PyObject* value, PyObject* traceback,
                        PyObject** result) noexcept {
  bool usable = false;
  PyObject* exception = thrown_exception(type, value, traceback, &usable);
  if (!usable) {
    capture->stage = back;
    return PYGEN_ERROR;
  }
  PyErr_SetRaisedException(exception);
  // Raised before the first line, nothing catches it; at the await, the capture's rule applies.
  return back == Stage::Created ? failed(capture, result) : raise_at_await(capture, result);
}

PySendResult after_delegate(NetcaptureState& state, CaptureCoroutine* capture, Ref yielded, PyObject** result) noexcept;

PySendResult throw_into(NetcaptureState& state, CaptureCoroutine* capture, PyObject* type, PyObject* value,
                        PyObject* traceback, PyObject** result) noexcept {
  *result = nullptr;
  if (capture->stage != Stage::Suspended) {
    // The host checks the arguments first, then whether the coroutine can run.
    bool usable = false;
    Ref exception = Ref::steal_or_null(thrown_exception(type, value, traceback, &usable));
    if (!usable) return PYGEN_ERROR;
    if (!may_run(capture)) return PYGEN_ERROR;
    capture->stage = Stage::Running;
    PyErr_SetRaisedException(exception.release());
    return failed(capture, result);
  }

  // From here on the capture is Running: a lookup or call below that comes back to it is refused.
  capture->stage = Stage::Running;
  Ref iterator = Ref::borrow(capture->awaiting);
  if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
    if (close_iterator(state, iterator.get()) < 0) return raise_at_await(capture, result);
    return throw_here(capture, Stage::Suspended, type, value, traceback, result);
  }
  Ref name = Ref::steal_or_null(guarded([&] { return Ref::borrow(TARVIK_NAME_IN(state, "throw")); }));
  PyObject* found = nullptr;
  if (!name || PyObject_GetOptionalAttr(iterator.get(), name.get(), &found) < 0) {
    // The lookup failed: the host reports it to the caller and the capture stays where it was.
    capture->stage = Stage::Suspended;
    return PYGEN_ERROR;
  }
  if (found == nullptr) return throw_here(capture, Stage::Suspended, type, value, traceback, result);
  Ref method = Ref::steal_or_null(found);
  Ref yielded;
#if TARVIK_THROW_SIGNATURE_DEPRECATED
  // A native coroutine or generator takes the very exception these arguments name (no instance
  // to build) as one argument, so that its throw() does not warn a second time.
  bool names_instance = false;
  if (value != nullptr) {
    names_instance = PyExceptionInstance_Check(type) ||
                     (PyExceptionClass_Check(type) && value != Py_None && PyExceptionInstance_Check(value) &&
                      PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type)));
  }
  if (names_instance && (PyCoro_CheckExact(iterator.get()) || PyGen_CheckExact(iterator.get()))) {
    bool usable = false;
    bool built = false;
    Ref exception = Ref::steal_or_null(thrown_exception(type, value, traceback, &usable, &built));
    if (!usable) PyErr_Clear();  // the delegate refuses the same arguments itself
    if (built) {
      yielded = Ref::steal_or_null(PyObject_CallOneArg(method.get(), exception.get()));
      return after_delegate(state, capture, std::move(yielded), result);
    }
  }
#endif
  yielded = Ref::steal_or_null(PyObject_CallFunctionObjArgs(method.get(), type, value, traceback, nullptr));
  return after_delegate(state, capture, std::move(yielded), result);
}

// What the awaited iterator's throw() gave: a value to yield, its return, or an error raised at
// the await.
PySendResult after_delegate(NetcaptureState& state, CaptureCoroutine* capture, Ref yielded,
                            PyObject** result) noexcept {
  if (yielded) return after_inner(state, capture, PYGEN_NEXT, yielded.release(), result);
  PyObject* returned = nullptr;
  if (fetch_stop_iteration_value(&returned) == 0) return after_inner(state, capture, PYGEN_RETURN, returned, result);
  return after_inner(state, capture, PYGEN_ERROR, nullptr, result);
}

PyObject* close_capture(NetcaptureState& state, CaptureCoroutine* capture) noexcept {
  switch (capture->stage) {
    case Stage::Finished:
      return Py_NewRef(Py_None);
    case Stage::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case Stage::Created:
      finish(capture);
      return Py_NewRef(Py_None);
    case Stage::Suspended:
      break;
  }
  capture->stage = Stage::Running;
  Ref iterator = Ref::borrow(capture->awaiting);
  if (close_iterator(state, iterator.get()) == 0) PyErr_SetNone(PyExc_GeneratorExit);
  PyObject* result = nullptr;
  if (raise_at_await(capture, &result) == PYGEN_RETURN) {
    // The close error was an ordinary one and the capture swallowed it.
    Ref done = Ref::steal_or_null(result);
    return Py_NewRef(Py_None);
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    return Py_NewRef(Py_None);
  }
  return nullptr;
}

// ---- entry points ----------------------------------------------------------------------------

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

PyObject* capture_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    if (nargs < 1) {
      PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    } else {
      PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    }
    return nullptr;
  }
#if TARVIK_THROW_SIGNATURE_DEPRECATED
  if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                "the (type, exc, tb) signature of throw() is deprecated, "
                                "use the single-arg signature instead.",
                                1) < 0) {
    return nullptr;
  }
#endif
  return run_entry(self, static_cast<PyObject*>(nullptr), [&](NetcaptureState& state, CaptureCoroutine* capture) {
    PyObject* result = nullptr;
    const PySendResult status =
        throw_into(state, capture, args[0], nargs >= 2 ? args[1] : nullptr, nargs == 3 ? args[2] : nullptr, &result);
    return as_method_result(status, result);
  });
}

PyObject* capture_close(PyObject* self, PyObject*) {
  return run_entry(self, static_cast<PyObject*>(nullptr), close_capture);
}

PyObject* capture_await(PyObject* self) { return Py_NewRef(self); }

PyObject* await_method(PyObject* self, PyObject*) {
  return in_module_of(self, [&](NetcaptureState& state) { return new_await_iterator(state, self); });
}

// A coroutine dropped before it ran warns as the host's do; one dropped while suspended is closed.
void capture_finalize(PyObject* self) {
  CaptureCoroutine* capture = as_capture(self);
  if (capture->stage == Stage::Finished) return;
  PendingError pending;
  HeldState held(self);
  if (held.state() == nullptr) {
    PyErr_WriteUnraisable(self);
    return;
  }
  NetcaptureState& state = *held.state();
  if (capture->stage == Stage::Created) {
    // warnings._warn_unawaited_coroutine writes the host's own message (with the origin when
    // tracked); the module is only looked up, never imported, so this also works at shutdown.
    Ref warnings = Ref::steal_or_null(guarded([&] { return PyImport_GetModule(TARVIK_NAME_IN(state, "warnings")); }));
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
  Ref keep = Ref::borrow(self);
  Ref closed = Ref::steal_or_null(close_capture(state, capture));
  if (!closed && PyErr_Occurred()) PyErr_WriteUnraisable(self);
}

void capture_dealloc(PyObject* self) {
  CaptureGc::untrack(self);
  if (as_capture(self)->stage != Stage::Finished) {
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // brought back to life by the finalizer
  }
  CaptureGc::release(self);
}

PyObject* capture_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %s at %p>", kCaptureQualname, self);
}

PyObject* get_capture_name(PyObject* self, void*) {
  return in_module_of(
      self, [](NetcaptureState& state) { return Ref::borrow(TARVIK_NAME_IN(state, "capture_json_response")); });
}
PyObject* get_capture_qualname(PyObject* self, void*) {
  return in_module_of(self,
                      [](NetcaptureState& state) { return Ref::borrow(TARVIK_NAME_IN(state, kCaptureQualname)); });
}
PyObject* get_cr_await(PyObject* self, void*) {
  CaptureCoroutine* capture = as_capture(self);
  if (capture->stage == Stage::Suspended && capture->awaiting != nullptr) return Py_NewRef(capture->awaiting);
  return Py_NewRef(Py_None);
}
PyObject* get_cr_running(PyObject* self, void*) {
  return bool_ref(as_capture(self)->stage == Stage::Running).release();
}
PyObject* get_cr_suspended(PyObject* self, void*) {
  return bool_ref(as_capture(self)->stage == Stage::Suspended).release();
}
PyObject* get_none(PyObject*, void*) { return Py_NewRef(Py_None); }

PyMethodDef capture_methods[] = {
    {"send", capture_send_method, METH_O,
     "send($self, value, /)\n--\n\nsend(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise "
     "StopIteration."},
    {"throw", as_cfunction<capture_throw>(), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nthrow(typ[,val[,tb]]) -> raise exception in coroutine,\nreturn "
     "next iterated value or raise StopIteration."},
    {"close", capture_close, METH_NOARGS, "close($self, /)\n--\n\nclose() -> raise GeneratorExit inside coroutine."},
    {"__await__", await_method, METH_NOARGS | METH_COEXIST,
     "__await__($self, /)\n--\n\nReturn an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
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

auto capture_slots = with_gc_slots<CaptureGc>(
    {
        {Py_am_await, reinterpret_cast<void*>(capture_await)},
        {Py_am_send, reinterpret_cast<void*>(capture_send)},
        {Py_tp_iternext, reinterpret_cast<void*>(capture_iternext)},
        {Py_tp_methods, capture_methods},
        {Py_tp_getset, capture_getset},
        {Py_tp_members, capture_members},
        {Py_tp_finalize, reinterpret_cast<void*>(capture_finalize)},
        {Py_tp_repr, reinterpret_cast<void*>(capture_repr)},
    },
    capture_dealloc);

PyType_Spec capture_spec = {
    "tarvik.seller_sprite_legacy.scraping.netcapture.capture_json_response_coroutine", sizeof(CaptureCoroutine), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,       capture_slots.data(),
};

}  // namespace

// The operations the await iterator passes on.
PyObject* capture_next(PyObject* coroutine) { return capture_iternext(coroutine); }
PyObject* capture_send_value(PyObject* coroutine, PyObject* value) { return capture_send_method(coroutine, value); }
PyObject* capture_throw_args(PyObject* coroutine, PyObject* const* args, Py_ssize_t nargs) {
  return capture_throw(coroutine, args, nargs);
}
PyObject* capture_close_now(PyObject* coroutine) { return capture_close(coroutine, nullptr); }

Ref new_capture(NetcaptureState& state, PyObject* recorder, PyObject* response, PyObject* section,
                PyObject* url_keyword) {
  if (state.coroutine_type == nullptr) raise(PyExc_SystemError, "netcapture module was cleared");
  CaptureCoroutine* capture = PyObject_GC_New(CaptureCoroutine, reinterpret_cast<PyTypeObject*>(state.coroutine_type));
  if (capture == nullptr) throw_error_set();
  capture->recorder = Py_NewRef(recorder);
  capture->response = Py_NewRef(response);
  capture->section = Py_NewRef(section);
  capture->url_keyword = Py_NewRef(url_keyword);
  capture->url = nullptr;
  capture->awaiting = nullptr;
  capture->weakrefs = nullptr;
  capture->stage = Stage::Created;
  PyObject_GC_Track(capture);
  return Ref::steal(reinterpret_cast<PyObject*>(capture));
}

void make_capture_types(PyObject* module, NetcaptureState& state) {
  Ref coroutine_type = Ref::steal(PyType_FromModuleAndSpec(module, &capture_spec, nullptr));
  state.coroutine_type = Ref(coroutine_type).release();
  state.await_iterator_type = make_await_iterator_type(module).release();

  // asyncio accepts what collections.abc.Coroutine recognises.
  Ref abc = Ref::steal(PyImport_ImportModule("_collections_abc"));
  Ref coroutine_abc = get_attr(abc.get(), TARVIK_NAME_IN(state, "Coroutine"));
  Ref registered = call_method(coroutine_abc.get(), TARVIK_NAME_IN(state, "register"), coroutine_type.get());
}

}  // namespace tarvik::netcapture
