/*
 * Opens a destination by exclusive creation first, and truncates an existing path only after stat
 * has shown it acceptable.
 */
#include "native/files.h"

#include <errno.h>
#include <fcntl.h>

namespace corvane::native {

int open_for_writing(const char* path, const struct stat* not_this, Precheck* before,
                     bool* created) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (created) *created = fd >= 0;
  if (fd >= 0) {
    if (before) before->waive();
    return fd;
  }
  if (errno != EEXIST) return fd;
  if (before) before->ensure();
  struct stat there;
  if (stat(path, &there) == 0) {
    // Device and inode together identify a file, so a link to the source is caught before O_TRUNC
    // could empty it.
    if (!S_ISREG(there.st_mode) ||
        (not_this && there.st_dev == not_this->st_dev && there.st_ino == not_this->st_ino))
      return -1;
  } else if (errno != ENOENT) {  // a link to nowhere: open creates its target
    return -1;
  }
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

}  // namespace corvane::native
