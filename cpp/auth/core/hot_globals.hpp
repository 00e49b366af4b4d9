// The module globals a cache hit of get_token reads.
#pragma once

#include "auth/core/module_state.hpp"

namespace tarvik::jwt {

enum class HotGlobal { ThreadLocks, ThreadLocksMutex, RefreshThreshold };

// `_thread_locks`, `_thread_locks_mutex` or `REFRESH_THRESHOLD`, looked up at every use as a Python
// function looks up its globals (NameError when absent), so a host that rebinds one is obeyed. From
// 3.12 on the three are read together and kept while the module's dict is unchanged.
Ref hot_global(JwtState& state, HotGlobal which);

// Called once the module is filled: from now on a change to its dict is seen.
void watch_module_globals(JwtState& state);

}  // namespace tarvik::jwt
