// Per-system locks: a registry of thread locks and a lock file per system key.
#pragma once

#include "common/methods.hpp"
#include "common/pyref.hpp"

namespace tarvik::jwt {
struct JwtState;
}

namespace tarvik::jwt {

// Module globals made at load: `_thread_locks` (a dict) and `_thread_locks_mutex`. Every copy of
// the module loaded in one interpreter (a module imported again after leaving sys.modules) starts
// with the same two objects, kept in the interpreter's own dict, so all TokenManager instances of
// the interpreter share one thread lock per key. Interpreters cannot share Python objects: there
// the lock files serialise requests, as they do between processes.
void init_lock_registry(PyObject* module, JwtState& state);

// The thread lock of `key` (a new reference), created on first use under `_thread_locks_mutex`;
// module function `_get_thread_lock(key)`.
Ref get_thread_lock(JwtState& state, PyObject* key);

// Holds a lock: acquired (the GIL is released while waiting) on construction, released on every
// path. `release()` reports a failing release; the destructor only cleans up after errors.
class HeldLock {
 public:
  HeldLock(JwtState& state, Ref lock);
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();
  void release();

 private:
  Ref lock_;
  NoArgumentCall own_release_;  // the lock type's own `release` for an exact built-in lock, else empty
  PyObject* release_name_;      // interned "release", owned by the module
};

// The lock file `<base_dir>/.lock_<key>`, opened for writing without truncation and without
// following a symbolic link (created with mode 0600). `acquire()` takes an exclusive flock, waited
// for without time limit with the GIL released. Once open, the file is unlocked and then closed on
// every path, also when acquiring failed.
class FileLock {
 public:
  FileLock(PyObject* base_dir, PyObject* key);
  void acquire();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

}  // namespace tarvik::jwt
