// A refusal the run owes before an operation touches its destination, which
// the operation's own open can show to be needless.
#pragma once

#include <functional>
#include <utility>

namespace corvane {

// Runs `check` at most once.  A native equivalent runs it before it changes
// or reads anything it has not itself created, or waives it when its own
// open has shown the check could only pass (a destination created with
// O_EXCL was no file before; a source whose descriptor is a regular file is
// no named pipe).  The caller ensures it before the interpreter's operation.
// The check may throw HostError, which passes through the equivalents.
class Precheck {
 public:
  explicit Precheck(std::function<void()> check) : check_(std::move(check)) {}

  void ensure() {
    if (!check_) return;
    std::function<void()> check = std::move(check_);
    check_ = nullptr;
    check();
  }
  void waive() { check_ = nullptr; }

 private:
  std::function<void()> check_;
};

}  // namespace corvane
