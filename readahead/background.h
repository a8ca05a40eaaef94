// Threads beside the run's own: the readers, and the gathering's scanner
// (merge/written_classes.h).  They call nothing of the interpreter's, take
// no signal and run in time no other thread wants.
#pragma once

#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

namespace corvane::readahead {

// Blocks every signal while it lives, so that a thread started meanwhile
// takes none: a signal is the body's thread's, where the interpreter sees
// it and the system call it interrupts is the run's.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t kept_;
};

// Runs `body` on a new thread that takes no signal; an empty thread when
// the system will not start one (the caller then does without it).
template <class Body>
std::thread background_thread(Body&& body) {
  SignalsBlocked blocked;
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return std::thread();
  }
}

// Called first on such a thread: names it `name`, gives it a table of
// descriptors of its own and the idle scheduling class.
void become_background(const char* name);

}  // namespace corvane::readahead
