#include "auth/core/lock_registry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "auth/core/module_state.hpp"
#include "common/args.hpp"

namespace tarvik::jwt {

namespace {

// `_thread.allocate_lock`, the factory of threading.Lock objects; kept for the process lifetime.
PyObject* g_allocate_lock = nullptr;

// The lock type's own `acquire` and `release`, run without the method call machinery (attribute
// lookup, bound-method dispatch) on objects of exactly that type. The type is a built-in one whose
// attributes cannot be replaced and whose instances have no __dict__, so `lock.acquire` always
// resolves to these. Null when the type does not look as expected: then every call goes through
// attribute lookup.
PyTypeObject* g_lock_type = nullptr;
PyCFunctionWithKeywords g_lock_acquire = nullptr;
PyCFunction g_lock_release = nullptr;
PyObject* g_no_arguments = nullptr;  // ()

PyMethodDef* own_method(PyTypeObject* type, PyObject* name, int flags) {
  PyObject* descriptor = _PyType_Lookup(type, name);
  if (descriptor == nullptr || Py_TYPE(descriptor) != &PyMethodDescr_Type) return nullptr;
  PyMethodDef* method = reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method;
  return method->ml_flags == flags ? method : nullptr;
}

void cache_lock_methods(PyObject* lock) {
  PyTypeObject* type = Py_TYPE(lock);
  if ((type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) == 0 || type->tp_dictoffset != 0) return;
  PyMethodDef* acquire = own_method(type, TARVIK_NAME("acquire"), METH_VARARGS | METH_KEYWORDS);
  PyMethodDef* release = own_method(type, TARVIK_NAME("release"), METH_NOARGS);
  if (acquire == nullptr || release == nullptr) return;
  g_no_arguments = check(PyTuple_New(0));
  Py_INCREF(type);
  g_lock_type = type;
  g_lock_acquire = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(acquire->ml_meth));
  g_lock_release = release->ml_meth;
}

// `lock.acquire()`: tries without waiting first, then waits with the GIL released.
void acquire(PyObject* lock) {
  if (Py_TYPE(lock) == g_lock_type) {
    Ref::steal(g_lock_acquire(lock, g_no_arguments, nullptr));
  } else {
    call_method(lock, TARVIK_NAME("acquire"));
  }
}

// `lock.release()`; null with the error set when it fails.
PyObject* release_or_null(PyObject* lock) {
  if (Py_TYPE(lock) == g_lock_type) return g_lock_release(lock, nullptr);
  PyObject* stack[] = {lock};
  return PyObject_VectorcallMethod(TARVIK_NAME("release"), stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace

void init_lock_registry(PyObject* module) {
  if (g_allocate_lock == nullptr) {
    Ref thread_module = Ref::steal(PyImport_ImportModule("_thread"));
    Ref allocate_lock = get_attr(thread_module.get(), TARVIK_NAME("allocate_lock"));
    Ref sample = call(allocate_lock.get());
    cache_lock_methods(sample.get());
    g_allocate_lock = allocate_lock.release();
  }
  Ref locks = Ref::steal(PyDict_New());
  Ref mutex = call(g_allocate_lock);
  set_attr(module, TARVIK_NAME("_thread_locks"), locks.get());
  set_attr(module, TARVIK_NAME("_thread_locks_mutex"), mutex.get());
}

HeldLock::HeldLock(Ref lock) {
  acquire(lock.get());
  lock_ = std::move(lock);
}

void HeldLock::release() {
  Ref lock = std::move(lock_);
  if (lock) Ref::steal(release_or_null(lock.get()));
}

HeldLock::~HeldLock() {
  if (!lock_) return;
  PendingError pending;
  PyObject* result = release_or_null(lock_.get());
  if (result == nullptr) {
    PyErr_WriteUnraisable(lock_.get());
  }
  Ref::steal_or_null(result);
}

Ref get_thread_lock(PyObject* module, PyObject* key) {
  static RememberedGlobal locks_global, mutex_global;
  Ref locks = module_global(module, TARVIK_NAME("_thread_locks"), locks_global);
  HeldLock mutex(module_global(module, TARVIK_NAME("_thread_locks_mutex"), mutex_global));
  Ref lock;
  if (PyDict_CheckExact(locks.get())) {
    PyObject* found = PyDict_GetItemWithError(locks.get(), key);
    if (found == nullptr) {
      if (PyErr_Occurred()) throw_error_set();
      Ref created = call(g_allocate_lock);
      check_status(PyDict_SetItem(locks.get(), key, created.get()));
      found = PyDict_GetItemWithError(locks.get(), key);
      if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        throw_error_set();
      }
    }
    lock = Ref::borrow(found);
  } else {
    if (check_status(PySequence_Contains(locks.get(), key)) == 0) {
      Ref created = call(g_allocate_lock);
      check_status(PyObject_SetItem(locks.get(), key, created.get()));
    }
    lock = get_item(locks.get(), key);
  }
  mutex.release();
  return lock;
}

const char* const kGetThreadLockDoc = "_get_thread_lock(key)\n--\n\n";

PyObject* py_get_thread_lock(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    static const Signature<1> signature{"_get_thread_lock", {arg("key", Kind::Str)}};
    auto [key] = signature.parse(args, nargs, kwnames);
    return get_thread_lock(module, key);
  });
}

namespace {

// `<base_dir>/<name>` as a filesystem path (bytes), the way a pathlib.Path joins a file name.
Ref lock_file_path(PyObject* base_dir, PyObject* key) {
  // A system key names one file inside base_dir; a separator would lead the lock file elsewhere.
  if (PyUnicode_FindChar(key, '/', 0, PyUnicode_GET_LENGTH(key), 1) != -1) {
    raise_format(PyExc_ValueError, "system key must not contain a path separator: %R", key);
  }
  Ref name = text(".lock_", key);
  Ref joined;
  if (PyUnicode_Check(base_dir)) {
    joined = text(base_dir, "/", name);
  } else {
    joined = Ref::steal(PyNumber_TrueDivide(base_dir, name.get()));
  }
  PyObject* encoded = nullptr;
  if (PyUnicode_FSConverter(joined.get(), &encoded) == 0) throw_error_set();
  return Ref::steal(encoded);
}

}  // namespace

FileLock::FileLock(PyObject* base_dir, PyObject* key) {
  Ref path = lock_file_path(base_dir, key);
  const char* raw = PyBytes_AS_STRING(path.get());
  PyThreadState* saved = PyEval_SaveThread();
  const int fd = ::open(raw, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int error = errno;
  PyEval_RestoreThread(saved);
  if (fd < 0) {
    Ref decoded = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(raw, PyBytes_GET_SIZE(path.get())));
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, decoded.get());
    throw_error_set();
  }
  fd_ = fd;
}

void FileLock::acquire() {
  for (;;) {
    PyThreadState* saved = PyEval_SaveThread();
    const int status = ::flock(fd_, LOCK_EX);
    const int error = errno;
    PyEval_RestoreThread(saved);
    if (status == 0) return;
    if (error != EINTR) {
      errno = error;
      PyErr_SetFromErrno(PyExc_OSError);
      throw_error_set();
    }
    check_status(PyErr_CheckSignals());
  }
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace tarvik::jwt
