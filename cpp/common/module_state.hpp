// Per-module state (multi-phase init): every interned name and cached object a module uses lives in
// the state of its module object, never in a C++ global, so a module imported again (or in another
// interpreter) is independent of the first.
//
// Nothing finds a state on its own: each entry point takes it from the module that defined its
// class (`PyType_GetModuleByDef`) or from a module function's `self`, holds that module for the
// length of the call, and hands the state down. A call that pauses in the middle (a greenlet
// switch) and calls into other copies of the module meanwhile changes nothing for it.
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

// The state of `module` (NULL before the module's exec slot ran).
template <class State = ModuleStateBase>
State* state_of_module(PyObject* module) noexcept {
  void* slot = PyModule_GetState(module);
  if (slot == nullptr) return nullptr;
  return static_cast<State*>(*static_cast<ModuleStateBase**>(slot));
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

// Called first in a module's exec slot: makes its state.
template <class State>
State& create_module_state(PyObject* module) {
  auto** pointer = static_cast<ModuleStateBase**>(PyModule_GetState(module));
  if (pointer == nullptr) raise(PyExc_SystemError, "module has no state");
  auto* state = new State();
  state->module = module;
  *pointer = state;
  return *state;
}

// The state of an entry point's module, with the module held for as long as this lives, so that
// nothing the entry point runs (a class's `__class__` replaced, the module dropped from
// sys.modules) can free the state meanwhile. `state()` is NULL, with an error set, when there is
// none.
template <class State>
class ModuleHold {
 public:
  // `module` NULL means an error is already set.
  explicit ModuleHold(PyObject* module) noexcept : module_(Ref::borrow(module)) {
    if (module == nullptr) return;
    state_ = state_of_module<State>(module);
    if (state_ == nullptr) PyErr_SetString(PyExc_SystemError, "module state is not initialized");
  }
  // The module that defined `type` (or a base of it), found through `definition`.
  ModuleHold(PyTypeObject* type, PyModuleDef* definition) noexcept
      : ModuleHold(PyType_GetModuleByDef(type, definition)) {}
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;

  State* state() const noexcept { return state_; }

 private:
  Ref module_;
  State* state_ = nullptr;
};

// Runs an entry point's `body(state)` for `module` (a module function's self).
template <class State, class Body>
PyObject* run_in_module(PyObject* module, Body&& body) noexcept {
  ModuleHold<State> hold(module);
  if (hold.state() == nullptr) return nullptr;
  return guarded([&] { return body(*hold.state()); });
}

// The same for a method or slot of a class, with the state of the module that defined `type`.
template <class State, class Body>
PyObject* run_for_type(PyTypeObject* type, PyModuleDef* definition, Body&& body) noexcept {
  ModuleHold<State> hold(type, definition);
  if (hold.state() == nullptr) return nullptr;
  return guarded([&] { return body(*hold.state()); });
}

// Which interpreters a module may be loaded in, declared from 3.12 on: any number of interpreters
// sharing the main GIL, or also those with a GIL of their own.
enum class Interpreters : unsigned char { SharedGil, OwnGil };

// The definition of a module whose state is `State` and whose exec slot runs `Fill(module, state)`.
// Everything such a module holds lives in its state (C++ statics hold only plain numbers). The
// module relies on the GIL: it says so where the host asks (3.13).
template <class State, void (*Fill)(PyObject*, State&), Interpreters Support>
struct ModuleDefinition {
  static int exec(PyObject* module) noexcept {
    return guarded_status([&] { Fill(module, create_module_state<State>(module)); });
  }

  static inline PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void*>(exec)},
#if TARVIK_HAVE_MULTIPLE_INTERPRETERS_SLOT
      {Py_mod_multiple_interpreters,
       Support == Interpreters::OwnGil ? Py_MOD_PER_INTERPRETER_GIL_SUPPORTED : Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
#if TARVIK_HAVE_GIL_SLOT
      {Py_mod_gil, Py_MOD_GIL_USED},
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

// The interned string `text` kept in `state` (a module state the caller was handed), borrowed: the
// module keeps it.
#define TARVIK_NAME_IN(state, text) ((state).cache.name(TARVIK_SLOT(), text))
// An object made once per module object by a builder returning Ref (borrowed).
#define TARVIK_CACHED_IN(state, ...) ((state).cache.object(TARVIK_SLOT(), __VA_ARGS__))
