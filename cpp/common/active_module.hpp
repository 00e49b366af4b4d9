// TO BE REMOVED once the export module takes its state explicitly, as the other two modules do.
// Used by the export module only: a thread's "active" module state, set for the length of an entry
// point and read by `TARVIK_NAME("x")` / `TARVIK_CACHED(build)`. It assumes the calls on a thread
// end in the reverse order they began, which a greenlet switch in the middle of a call breaks.
#pragma once

#include "common/module_state.hpp"

namespace tarvik {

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

// An exec-slot fill that runs `Fill` with the new state active.
template <class State, void (*Fill)(PyObject*, State&)>
void fill_with_active_module(PyObject* module, State& state) {
  ActiveModule active(&state);
  Fill(module, state);
}

}  // namespace tarvik

// The interned string `text` of the running module (borrowed). Only inside an entry point.
#define TARVIK_NAME(text) (::tarvik::active_cache().name(TARVIK_SLOT(), text))

// An object made once per module object by a builder returning Ref (borrowed). Only inside an
// entry point.
#define TARVIK_CACHED(...) (::tarvik::active_cache().object(TARVIK_SLOT(), __VA_ARGS__))
