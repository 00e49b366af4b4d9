// Per-module state (multi-phase init): every interned name and cached object a module uses lives in
// the state of the module object that is running, never in a C++ global, so a module imported
// again (or in another interpreter) is independent of the first.
//
// Each entry point names the module it runs for (`guarded_in`); for the length of that call the
// module's state is the thread's active state, which is what `TARVIK_NAME("x")` and
// `TARVIK_CACHED(build)` read. Nested calls (a callback into another copy of the module) put the
// previous state back when they return.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/pyref.hpp"

namespace tarvik {

// A process-wide number for each place in the code that uses a name or a cached object: plain
// integers, no Python object.
inline std::size_t next_slot() noexcept {
  static std::atomic<std::size_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// The names and objects one module object has made, by slot. A slot is filled on first use; a
// failure to make it (out of memory, an import error) is raised and the next use tries again.
class ModuleCache {
 public:
  ModuleCache() = default;
  ModuleCache(const ModuleCache&) = delete;
  ModuleCache& operator=(const ModuleCache&) = delete;
  ~ModuleCache() { clear(); }

  // The interned string `text` (borrowed: the module keeps it).
  PyObject* name(std::size_t slot, const char* text) {
    if (slot < slots_.size() && slots_[slot] != nullptr) return slots_[slot];
    return store(slot, Ref::steal(PyUnicode_InternFromString(text)));
  }

  // The object `build()` (returning Ref) made on first use (borrowed: the module keeps it). If
  // `build` runs Python code that fills the slot meanwhile, the first object stored is kept.
  template <class Build>
  PyObject* object(std::size_t slot, Build&& build) {
    if (slot < slots_.size() && slots_[slot] != nullptr) return slots_[slot];
    Ref made = build();
    if (slot < slots_.size() && slots_[slot] != nullptr) return slots_[slot];
    return store(slot, std::move(made));
  }

  int traverse(visitproc visit, void* arg) const {
    for (PyObject* object : slots_) Py_VISIT(object);
    return 0;
  }

  void clear() noexcept {
    std::vector<PyObject*> slots;
    slots.swap(slots_);
    for (PyObject* object : slots) Py_XDECREF(object);
  }

 private:
  PyObject* store(std::size_t slot, Ref object) {
    if (slot >= slots_.size()) slots_.resize(slot + 1, nullptr);
    slots_[slot] = object.release();
    return slots_[slot];
  }

  std::vector<PyObject*> slots_;
};

// What every module's state has. A module's own state derives from it and adds its fields,
// visiting and clearing them in `traverse_own` / `clear_own`.
struct ModuleStateBase {
  ModuleStateBase() = default;
  ModuleStateBase(const ModuleStateBase&) = delete;
  ModuleStateBase& operator=(const ModuleStateBase&) = delete;
  virtual ~ModuleStateBase() = default;

  virtual int traverse_own(visitproc, void*) { return 0; }
  virtual void clear_own() noexcept {}

  PyObject* module = nullptr;  // the module object owning this state (borrowed: it outlives the state)
  ModuleCache cache;
};

namespace detail {
inline thread_local ModuleStateBase* active_state = nullptr;
}

// Makes `state` the thread's active module state for the life of the scope.
class ActiveModule {
 public:
  explicit ActiveModule(ModuleStateBase* state) noexcept : previous_(detail::active_state) {
    detail::active_state = state;
  }
  ActiveModule(const ActiveModule&) = delete;
  ActiveModule& operator=(const ActiveModule&) = delete;
  ~ActiveModule() { detail::active_state = previous_; }

 private:
  ModuleStateBase* previous_;
};

inline ModuleStateBase& active_state() {
  ModuleStateBase* state = detail::active_state;
  if (state == nullptr) raise(PyExc_SystemError, "native code ran outside any module call");
  return *state;
}

template <class State>
State& active_state_as() {
  return static_cast<State&>(active_state());
}

inline ModuleCache& active_cache() { return active_state().cache; }

// The state of `module` (NULL before the module's exec slot ran).
template <class State = ModuleStateBase>
State* state_of_module(PyObject* module) noexcept {
  void* slot = PyModule_GetState(module);
  if (slot == nullptr) return nullptr;
  return static_cast<State*>(*static_cast<ModuleStateBase**>(slot));
}

// The state of the module that defined `type` (or a base of it), found through `definition`; NULL
// with an error set when there is none.
template <class State = ModuleStateBase>
State* state_of_type(PyTypeObject* type, PyModuleDef* definition) noexcept {
  PyObject* module = PyType_GetModuleByDef(type, definition);
  if (module == nullptr) return nullptr;
  State* state = state_of_module<State>(module);
  if (state == nullptr) PyErr_SetString(PyExc_SystemError, "module state is not initialized");
  return state;
}

// Runs an entry point's body with `state` active; NULL `state` means an error is already set.
template <class Body>
PyObject* guarded_in(ModuleStateBase* state, Body&& body) noexcept {
  if (state == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module state is not initialized");
    return nullptr;
  }
  ActiveModule active(state);
  return guarded(std::forward<Body>(body));
}

template <class Body>
int guarded_status_in(ModuleStateBase* state, Body&& body) noexcept {
  if (state == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module state is not initialized");
    return -1;
  }
  ActiveModule active(state);
  return guarded_status(std::forward<Body>(body));
}

// The module definition's m_size, m_traverse, m_clear and m_free for a state of type `State`: the
// module holds one pointer to it, made by `create_module_state` in the exec slot.
template <class State>
struct ModuleStateSlots {
  static constexpr Py_ssize_t size = static_cast<Py_ssize_t>(sizeof(std::uintptr_t));  // one pointer to the state

  static int traverse(PyObject* module, visitproc visit, void* arg) {
    State* state = state_of_module<State>(module);
    if (state == nullptr) return 0;
    if (const int status = state->cache.traverse(visit, arg)) return status;
    return state->traverse_own(visit, arg);
  }
  static int clear(PyObject* module) {
    State* state = state_of_module<State>(module);
    if (state != nullptr) {
      state->clear_own();
      state->cache.clear();
    }
    return 0;
  }
  static void free(void* module) {
    PyObject* object = static_cast<PyObject*>(module);
    void* slot = PyModule_GetState(object);
    if (slot == nullptr) return;
    auto** pointer = static_cast<ModuleStateBase**>(slot);
    ModuleStateBase* state = *pointer;
    *pointer = nullptr;
    if (state != nullptr) {
      state->clear_own();
      delete state;
    }
  }
};

// Called first in a module's exec slot: makes its state and makes it the active one.
template <class State>
State& create_module_state(PyObject* module) {
  auto** pointer = static_cast<ModuleStateBase**>(PyModule_GetState(module));
  if (pointer == nullptr) raise(PyExc_SystemError, "module has no state");
  auto* state = new State();
  state->module = module;
  *pointer = state;
  return *state;
}

// A module exec slot: makes the state, then runs `fill(module, state)` with that state active.
template <class State, class Fill>
int exec_module(PyObject* module, Fill&& fill) noexcept {
  PyObject* made = guarded([&]() -> PyObject* {
    create_module_state<State>(module);
    return Py_NewRef(Py_None);
  });
  if (made == nullptr) return -1;
  Py_DECREF(made);
  State* state = state_of_module<State>(module);
  ActiveModule active(state);
  return guarded_status([&] { fill(module, *state); });
}

// The definition of a module whose state is `State` and whose exec slot runs `Fill(module, state)`.
// Everything such a module holds lives in its state (C++ statics hold only plain numbers), so it
// may be loaded in several interpreters, each with its own GIL.
template <class State, void (*Fill)(PyObject*, State&)>
struct ModuleDefinition {
  static int exec(PyObject* module) noexcept { return exec_module<State>(module, Fill); }

  static inline PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void*>(exec)},
#if TARVIK_HAVE_MULTIPLE_INTERPRETERS_SLOT
      {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
      {0, nullptr},
  };

  static PyModuleDef make(const char* name, const char* doc, PyMethodDef* functions) noexcept {
    return PyModuleDef{PyModuleDef_HEAD_INIT,
                       name,
                       doc,
                       ModuleStateSlots<State>::size,
                       functions,
                       slots,
                       ModuleStateSlots<State>::traverse,
                       ModuleStateSlots<State>::clear,
                       ModuleStateSlots<State>::free};
  }
};

}  // namespace tarvik

// A slot number for the place in the code where the macro is written.
#define TARVIK_SLOT()                                                     \
  ([]() noexcept -> std::size_t {                                         \
    static const std::size_t slot_for_this_place = ::tarvik::next_slot(); \
    return slot_for_this_place;                                           \
  }())

// The interned string `text` of the running module (borrowed). Only inside an entry point.
#define TARVIK_NAME(text) (::tarvik::active_cache().name(TARVIK_SLOT(), text))

// An object made once per module object by a builder returning Ref (borrowed). Only inside an
// entry point.
#define TARVIK_CACHED(...) (::tarvik::active_cache().object(TARVIK_SLOT(), __VA_ARGS__))

// The same two, read from a module state the caller already holds (a hot path fetches the active
// state once per call and passes it down instead of reading the thread's active state per name).
#define TARVIK_NAME_IN(state, text) ((state).cache.name(TARVIK_SLOT(), text))
#define TARVIK_CACHED_IN(state, ...) ((state).cache.object(TARVIK_SLOT(), __VA_ARGS__))
