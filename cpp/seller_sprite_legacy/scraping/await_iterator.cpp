/*
 * Wraps a capture coroutine in a Python iterator that keeps no progress of its own. Each next,
 * send, throw or close first takes a reference to the coroutine, then hands the call to the
 * matching capture function, whose result or error goes back unchanged. Two iterators over one
 * coroutine therefore advance the same capture.
 */
#include "await_iterator.hpp"

#include "capture_coroutine.hpp"

#include "common/methods.hpp"

namespace tarvik::netcapture {
namespace {

struct AwaitIterator {
  PyObject_HEAD PyObject* coroutine;
};

// The iterator's coroutine, kept alive for the call even if the iterator is cleared meanwhile.
Ref coroutine_of(PyObject* self) noexcept {
  Ref coroutine = Ref::borrow(reinterpret_cast<AwaitIterator*>(self)->coroutine);
  // The field is null once the iterator has been cleared; callers then return null with this error
  // set.
  if (!coroutine) PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  return coroutine;
}

PyObject* iterator_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iterator_next(PyObject* self) {
  Ref coroutine = coroutine_of(self);
  // Null has two meanings here: with no error set the capture has finished, which ends the
  // iteration; otherwise the pending error is raised.
  return coroutine ? capture_next(coroutine.get()) : nullptr;
}

PyObject* iterator_send(PyObject* self, PyObject* value) {
  Ref coroutine = coroutine_of(self);
  return coroutine ? capture_send_value(coroutine.get(), value) : nullptr;
}

PyObject* iterator_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  Ref coroutine = coroutine_of(self);
  // The argument count is not checked here; capture_throw_args refuses fewer than one or more than
  // three.
  return coroutine ? capture_throw_args(coroutine.get(), args, nargs) : nullptr;
}

PyObject* iterator_close(PyObject* self, PyObject*) {
  Ref coroutine = coroutine_of(self);
  return coroutine ? capture_close_now(coroutine.get()) : nullptr;
}

using IteratorGc = GcSlots<AwaitIterator, nullptr, &AwaitIterator::coroutine>;

PyMethodDef iterator_methods[] = {
    {"send", iterator_send, METH_O, "send($self, value, /)\n--\n\nsend(arg) -> send 'arg' into coroutine."},
    {"throw", as_cfunction<iterator_throw>(), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nthrow(typ[,val[,tb]]) -> raise exception in coroutine."},
    {"close", iterator_close, METH_NOARGS, "close($self, /)\n--\n\nclose() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

auto iterator_slots = with_gc_slots<IteratorGc>({
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_methods, iterator_methods},
});

// Python code cannot instantiate the type, so new_await_iterator is what fills in the coroutine.
PyType_Spec iterator_spec = {
    "tarvik.seller_sprite_legacy.scraping.netcapture.capture_json_response_await", sizeof(AwaitIterator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,   iterator_slots.data(),
};

}  // namespace

Ref make_await_iterator_type(PyObject* module) {
  return Ref::steal(PyType_FromModuleAndSpec(module, &iterator_spec, nullptr));
}

Ref new_await_iterator(NetcaptureState& state, PyObject* coroutine) {
  if (state.await_iterator_type == nullptr) raise(PyExc_SystemError, "netcapture module was cleared");
  AwaitIterator* iterator = PyObject_GC_New(AwaitIterator, reinterpret_cast<PyTypeObject*>(state.await_iterator_type));
  if (iterator == nullptr) throw_error_set();
  // PyObject_GC_New leaves this field uninitialised, so it must be set before tracking lets the
  // collector visit it.
  iterator->coroutine = Py_NewRef(coroutine);
  PyObject_GC_Track(iterator);
  return Ref::steal(reinterpret_cast<PyObject*>(iterator));
}

}  // namespace tarvik::netcapture
