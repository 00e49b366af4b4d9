// Change watching: a count of the changes made to the dicts and types a module watches, so that a
// fact read from them (a global's value, a class's own method) can be kept while the count stands.
// The host reports such changes from 3.12 on; before that nothing is watched and `Watchers` says
// so, and every fact is read afresh.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/pyref.hpp"

namespace tarvik {

// A count no reading of `watched_changes()` gives: a kept fact stamped with it is never current.
inline constexpr std::uint64_t kNeverCurrent = UINT64_MAX;

namespace detail {
// One count per extension module file, moved by every interpreter's watchers of that file: a change
// seen in one interpreter only makes the others read their facts again.
inline std::atomic<std::uint64_t> watched_change_count{0};
}  // namespace detail

// Changes seen so far in every watched dict and type.
inline std::uint64_t watched_changes() noexcept { return detail::watched_change_count.load(std::memory_order_relaxed); }

#if TARVIK_HAVE_WATCHERS
namespace detail {
inline int count_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  watched_change_count.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
inline int count_type_change(PyTypeObject*) noexcept {
  watched_change_count.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
}  // namespace detail
#endif

// The dict watcher and the type watcher of one module in one interpreter. An interpreter has few
// watchers (eight of each kind), so every copy of the module loaded there shares one pair, kept in
// the interpreter's dict under the module's key.
class Watchers {
 public:
  // The pair of the running interpreter, added on first use; none when the host has no watchers
  // or none is left. Never raises.
  static Watchers of_interpreter(const char* key) noexcept {
    Watchers watchers;
#if TARVIK_HAVE_WATCHERS
    PendingError pending;  // whatever was pending is put back on return, dropping this step's own errors
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) return watchers;
    PyObject* name = PyUnicode_FromString(key);
    if (name == nullptr) {
      PyErr_Clear();
      return watchers;
    }
    PyObject* pair = PyDict_GetItemWithError(shared, name);  // borrowed; nothing below runs Python code
    if (pair != nullptr && PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
      watchers.dict_ = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(pair, 0)));
      watchers.type_ = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(pair, 1)));
    } else {
      PyErr_Clear();
      watchers.dict_ = PyDict_AddWatcher(detail::count_dict_change);
      if (watchers.dict_ < 0) PyErr_Clear();
      watchers.type_ = PyType_AddWatcher(detail::count_type_change);
      if (watchers.type_ < 0) PyErr_Clear();
      PyObject* made = Py_BuildValue("(ii)", watchers.dict_, watchers.type_);
      if (made == nullptr || PyDict_SetItem(shared, name, made) < 0) PyErr_Clear();
      Py_XDECREF(made);
    }
    Py_DECREF(name);
#else
    (void)key;
#endif
    return watchers;
  }

  // Watches an exact dict: from now on every change to it moves the count. False when it cannot be
  // watched. Never raises.
  bool watch(PyObject* dict) const noexcept {
#if TARVIK_HAVE_WATCHERS
    if (dict_ < 0 || !PyDict_CheckExact(dict)) return false;
    if (PyDict_Watch(dict_, dict) == 0) return true;
    PyErr_Clear();
#else
    (void)dict;
#endif
    return false;
  }

  // Watches a type and makes sure its next change is reported. The host reports a change only of a
  // type that holds a valid version tag, and a change takes the tag away: so this is called again
  // each time facts about the type are read, and is false when the type cannot be watched or no tag
  // is left to give it (then nothing read from the type may be kept). Never raises.
  bool watch(PyTypeObject* type) const noexcept {
#if TARVIK_HAVE_WATCHERS
    if (type_ < 0) return false;
    if (PyType_Watch(type_, reinterpret_cast<PyObject*>(type)) != 0) {
      PyErr_Clear();
      return false;
    }
    return PyUnstable_Type_AssignVersionTag(type) == 1;
#else
    (void)type;
    return false;
#endif
  }

  explicit operator bool() const noexcept { return dict_ >= 0 && type_ >= 0; }

 private:
  int dict_ = -1;
  int type_ = -1;
};

}  // namespace tarvik
