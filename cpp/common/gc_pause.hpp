// Keeps the cyclic garbage collector paused for a scope (many new objects would make it walk the
// same ones again and again); the caller's setting comes back on every path.
#pragma once

#include "common/compat.hpp"

namespace tarvik {

class GcPause {
 public:
  GcPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

}  // namespace tarvik
