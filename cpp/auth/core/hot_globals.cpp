#include "auth/core/hot_globals.hpp"

#include <utility>

namespace tarvik::jwt {

namespace {

PyObject* name_of(JwtState& st, HotGlobal which) {
  switch (which) {
    case HotGlobal::ThreadLocks:
      return TARVIK_NAME_IN(st, "_thread_locks");
    case HotGlobal::ThreadLocksMutex:
      return TARVIK_NAME_IN(st, "_thread_locks_mutex");
    case HotGlobal::RefreshThreshold:
      break;
  }
  return TARVIK_NAME_IN(st, "REFRESH_THRESHOLD");
}

#if TARVIK_HAVE_WATCHERS
PyObject* kept_value(const JwtState::KeptGlobals& kept, HotGlobal which) {
  switch (which) {
    case HotGlobal::ThreadLocks:
      return kept.thread_locks;
    case HotGlobal::ThreadLocksMutex:
      return kept.thread_locks_mutex;
    case HotGlobal::RefreshThreshold:
      break;
  }
  return kept.refresh_threshold;
}

// Reads the three again; they are kept only when all are present.
void read_kept_globals(JwtState& st) {
  JwtState::KeptGlobals read;
  const std::uint64_t before = watched_changes();
  PyObject* dict = PyModule_GetDict(st.module);
  // Borrowed and stored without running anything: exact-string keys in the module's dict. An
  // error is dropped: the lookup at the point of use meets it again.
  for (auto [slot, which] : {std::pair{&read.thread_locks, HotGlobal::ThreadLocks},
                             std::pair{&read.thread_locks_mutex, HotGlobal::ThreadLocksMutex},
                             std::pair{&read.refresh_threshold, HotGlobal::RefreshThreshold}}) {
    *slot = PyDict_GetItemWithError(dict, name_of(st, which));
    if (*slot == nullptr) {
      PyErr_Clear();
      return;
    }
  }
  read.changes = before;
  st.kept_globals = read;
}
#endif

}  // namespace

Ref hot_global(JwtState& st, HotGlobal which) {
#if TARVIK_HAVE_WATCHERS
  if (st.globals_watched) {
    if (st.kept_globals.changes != watched_changes()) read_kept_globals(st);
    if (st.kept_globals.changes == watched_changes()) return Ref::borrow(kept_value(st.kept_globals, which));
  }
#endif
  return module_global(st.module, name_of(st, which));
}

void watch_module_globals(JwtState& st) { st.globals_watched = st.watchers.watch(PyModule_GetDict(st.module)); }

}  // namespace tarvik::jwt
