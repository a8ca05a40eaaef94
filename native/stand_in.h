// The one frame of every equivalent: nothing at all in a build without
// them, the benchmark's timing when it asks, and no C++ exception out.
#pragma once

#include <chrono>
#include <exception>

#include "native/native.h"

namespace corvane::native {

// Timing of one native call into native::timings, when the benchmark asks.
class CallTimer {
 public:
  explicit CallTimer(Timings::Operation Timings::*operation)
      : operation_(timings && operation ? &(timings->*operation) : nullptr) {
    if (operation_) start_ = std::chrono::steady_clock::now();
  }

  // The call's outcome; returns it.
  bool done(bool taken) {
    if (!operation_) return taken;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    (taken ? operation_->taken_seconds : operation_->declined_seconds) += seconds;
    ++(taken ? operation_->taken : operation_->declined);
    return taken;
  }

 private:
  Timings::Operation* operation_;
  std::chrono::steady_clock::time_point start_;
};

// Runs the equivalent `body` (returning a Result that tests true when it
// has done the operation) under `operation`'s timer (nullptr: untimed).  Running out of memory
// on the C++ side declines: the interpreter's operation then meets the
// shortage for itself, with its own MemoryError if it raises one.  A
// HostError (a stop, its exception pending) passes through.
template <typename Result, typename Body>
Result stand_in(Timings::Operation Timings::*operation, Body&& body) {
  if constexpr (!kEnabled) {
    return Result();
  } else {
    CallTimer timer(operation);
    Result result;
    try {
      result = body();
    } catch (const std::exception&) {
      PyErr_Clear();
      result = Result();
    }
    timer.done(static_cast<bool>(result));
    return result;
  }
}

}  // namespace corvane::native
