// The one way the equivalents open a file for writing, and the one way a
// look that must change nothing opens a file for reading.
#pragma once

#include <sys/stat.h>

#include "host/precheck.h"

namespace corvane::native {

// Opens <path> for writing as open(path, "wb") opens it (created with mode
// 0666 less the umask, else truncated), but only when it is new or a
// regular file other than <not_this> (when given): a directory, a named
// pipe, a device or the source itself are the interpreter's to deal with.
// A new file is tried first, which needs no look at what is there and
// waives <before> (when given): nothing was there to refuse.  Only a path
// that exists has <before> ensured, ahead of any look at it.  -1 when
// declined or failed, with nothing opened and nothing truncated.  `created`
// (when given) tells whether the file is new.
int open_for_writing(const char* path, const struct stat* not_this = nullptr,
                     Precheck* before = nullptr, bool* created = nullptr);

// Opens <path> for reading, non-blocking and without its access time where
// the kernel allows, only when it is a regular file or a directory: the
// path is opened with O_PATH first, which runs nothing of a named pipe's or
// a device's own open (a writer waiting on a pipe stays waiting), and the
// file that handle shows is the one opened.  With `follow` false a last
// link is not followed and fails with ELOOP, as O_NOFOLLOW fails.  -1 with
// errno set when the path cannot be reached or its open is refused; -1
// with errno 0 for anything else that is there (a pipe, a device, a
// socket).  `status`, when given, is the status of what was found.
int open_to_look(const char* path, bool follow, struct stat* status);

}  // namespace corvane::native
