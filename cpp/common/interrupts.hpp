// Long loops that hold the interpreter stop every thousand steps or so at a pause point: a signal
// handler that raises (Ctrl-C) ends them there, and every few milliseconds the interpreter is
// handed to any thread waiting for it, so an event loop or a progress thread beside a long
// export keeps answering. Each loop owns its PausePoints: the clock belongs to the call, not to
// the thread, which a greenlet may share with another call.
#pragma once

#include <time.h>

#include <chrono>

#include "common/pyref.hpp"

namespace tarvik {

class PausePoints {
 public:
  void pause() {
    if (PyErr_CheckSignals() < 0) throw_error_set();
    const Clock::time_point now = Clock::now();
    if (now - last_handed_over_ < std::chrono::milliseconds(20)) return;
    // Released and taken back at once, the interpreter mostly stays with this thread: a waiter
    // needs a moment to wake and take it.
    const timespec moment{0, 100'000};
    Py_BEGIN_ALLOW_THREADS;
    nanosleep(&moment, nullptr);
    Py_END_ALLOW_THREADS;
    last_handed_over_ = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_handed_over_ = Clock::now();
};

}  // namespace tarvik
