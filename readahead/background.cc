#include "readahead/background.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace corvane::readahead {

SignalsBlocked::SignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &kept_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &kept_, nullptr); }

void become_background(const char* name) {
  // A table of descriptors of the thread's own, holding none of the
  // process's but the three standard ones (where a sanitizer's or the
  // runtime's report goes): its opens and closes do not contend with the
  // body's, whose table is then again one thread's (the kernel's cheaper
  // path for every call on a descriptor).  Where the kernel cannot, the
  // process's table.  (ThreadSanitizer takes every descriptor for the
  // process's, and would see a reader's descriptor 3 and the body's as one.)
#ifndef __SANITIZE_THREAD__
  close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
#endif
  pthread_setname_np(pthread_self(), name);
  // Only time no other thread wants: on a busy machine the readers fall
  // behind, and the turns read for themselves, rather than the readers
  // taking time from the run's thread.
  struct sched_param lowest = {};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
}

}  // namespace corvane::readahead
