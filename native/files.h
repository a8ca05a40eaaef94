// The one way the equivalents open a file for writing.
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

}  // namespace corvane::native
