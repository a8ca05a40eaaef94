// Timing of one native call into native::timings, when the benchmark asks.
#pragma once

#include <chrono>

#include "native/native.h"

namespace corvane::native {

class CallTimer {
 public:
  explicit CallTimer(Timings::Operation Timings::*operation)
      : operation_(timings ? &(timings->*operation) : nullptr) {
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

}  // namespace corvane::native
