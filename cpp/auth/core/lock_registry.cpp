#include "auth/core/lock_registry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth/core/module_state.hpp"
#include "common/args.hpp"

namespace tarvik::jwt {

namespace {

// `_thread.allocate_lock`, the factory of threading.Lock objects.
PyObject* allocate_lock(JwtState& state) {
  return TARVIK_CACHED_IN(state, [&] {
    Ref thread_module = Ref::steal(PyImport_ImportModule("_thread"));
    return get_attr(thread_module.get(), TARVIK_NAME_IN(state, "allocate_lock"));
  });
}

// The key under which the interpreter's dict keeps the shared (registry, mutex) pair.
constexpr const char kRegistryKey[] = "tarvik.auth.core.jwtkeeper:thread_locks";

}  // namespace

void init_lock_registry(PyObject* module, JwtState& state) {
  Ref locks;
  Ref mutex;
  // Borrowed: the interpreter keeps its dict; NULL (no error) while it is being torn down.
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  Ref key = Ref::steal(PyUnicode_FromString(kRegistryKey));
  if (shared != nullptr) {
    Ref pair = dict_get(shared, key.get());
    if (PyTuple_CheckExact(pair.get()) && PyTuple_GET_SIZE(pair.get()) == 2) {
      locks = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
      mutex = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    }
  }
  if (!locks) {
    locks = Ref::steal(PyDict_New());
    mutex = call(allocate_lock(state));
    if (shared != nullptr) {
      Ref pair = Ref::steal(PyTuple_Pack(2, locks.get(), mutex.get()));
      check_status(PyDict_SetItem(shared, key.get(), pair.get()));
    }
  }
  set_attr(module, TARVIK_NAME_IN(state, "_thread_locks"), locks.get());
  set_attr(module, TARVIK_NAME_IN(state, "_thread_locks_mutex"), mutex.get());

  // The lock type's own methods, called directly on its exact instances. The type must be
  // immutable, with the generic attribute lookup and no instance __dict__: then nothing can make
  // `lock.acquire` resolve to anything else.
  PyTypeObject* type = Py_TYPE(mutex.get());
  if ((PyType_GetFlags(type) & Py_TPFLAGS_IMMUTABLETYPE) != 0 && type->tp_dictoffset == 0 &&
      type->tp_getattro == PyObject_GenericGetAttr) {
    Ref acquire = get_attr(mutex.get(), TARVIK_NAME_IN(state, "acquire"));
    Ref release = get_attr(mutex.get(), TARVIK_NAME_IN(state, "release"));
    state.lock_acquire = NoArgumentCall::of(acquire.get());
    state.lock_release = NoArgumentCall::of(release.get());
    if (state.lock_acquire && state.lock_release) state.lock_type = Py_NewRef(reinterpret_cast<PyObject*>(type));
  }
}

namespace {

// `lock.<name>()`: the lock type's own function when `lock` is exactly of that type; null with the
// error set when the call fails.
PyObject* call_lock_method(PyObject* lock, const NoArgumentCall* own, PyObject* name) noexcept {
  if (own != nullptr) return (*own)(lock);
  PyObject* stack[] = {nullptr, lock};
  return PyObject_VectorcallMethod(name, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace

HeldLock::HeldLock(JwtState& state, Ref lock) : release_name_(TARVIK_NAME_IN(state, "release")) {
  const bool own =
      state.lock_type != nullptr && Py_TYPE(lock.get()) == reinterpret_cast<PyTypeObject*>(state.lock_type);
  PyObject* acquire_name = own ? nullptr : TARVIK_NAME_IN(state, "acquire");
  Ref::steal(call_lock_method(lock.get(), own ? &state.lock_acquire : nullptr, acquire_name));
  if (own) own_release_ = state.lock_release;
  lock_ = std::move(lock);
}

void HeldLock::release() {
  Ref lock = std::move(lock_);
  if (lock) Ref::steal(call_lock_method(lock.get(), own_release_ ? &own_release_ : nullptr, release_name_));
}

HeldLock::~HeldLock() {
  if (!lock_) return;
  PendingError pending;
  PyObject* result = call_lock_method(lock_.get(), own_release_ ? &own_release_ : nullptr, release_name_);
  if (result == nullptr) PyErr_WriteUnraisable(lock_.get());
  Py_XDECREF(result);
}

Ref get_thread_lock(JwtState& state, PyObject* key) {
  Ref locks = module_global(state.module, TARVIK_NAME_IN(state, "_thread_locks"));
  HeldLock mutex(state, module_global(state.module, TARVIK_NAME_IN(state, "_thread_locks_mutex")));
  Ref lock;
  if (PyDict_CheckExact(locks.get())) {
    PyObject* found = nullptr;
    if (check_status(PyDict_GetItemRef(locks.get(), key, &found)) == 1) {
      lock = Ref::steal(found);
    } else {
      Ref created = call(allocate_lock(state));
      check_status(PyDict_SetItem(locks.get(), key, created.get()));
      lock = get_item(locks.get(), key);
    }
  } else {
    if (check_status(PySequence_Contains(locks.get(), key)) == 0) {
      Ref created = call(allocate_lock(state));
      check_status(PyObject_SetItem(locks.get(), key, created.get()));
    }
    lock = get_item(locks.get(), key);
  }
  mutex.release();
  return lock;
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

[[noreturn]] void raise_os_error(int error, PyObject* path) {
  Ref decoded = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path), PyBytes_GET_SIZE(path)));
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, decoded.get());
  throw_error_set();
}

}  // namespace

FileLock::FileLock(PyObject* base_dir, PyObject* key) {
  Ref path = lock_file_path(base_dir, key);
  const char* raw = PyBytes_AS_STRING(path.get());
  // Never truncated (nothing is written to it) and never reached through a symbolic link: a link
  // planted at that path fails with ELOOP and the file it points to stays as it was. O_NONBLOCK
  // keeps a FIFO planted there from stalling the open; it does not affect flock.
  PyThreadState* saved = PyEval_SaveThread();
  int fd = ::open(raw, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  int error = errno;
  if (fd >= 0) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    } else if (!S_ISREG(info.st_mode)) {
      error = EINVAL;
      ::close(fd);
      fd = -1;
    }
  }
  PyEval_RestoreThread(saved);
  if (fd < 0) raise_os_error(error, path.get());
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
