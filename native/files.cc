#include "native/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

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

int open_to_look(const char* path, bool follow, struct stat* status) {
  struct stat found;
  if (!status) status = &found;
  int handle = open(path, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (handle < 0) return -1;
  if (fstat(handle, status) != 0) {
    int error = errno;
    close(handle);
    errno = error;
    return -1;
  }
  if (!S_ISREG(status->st_mode) && !S_ISDIR(status->st_mode)) {
    close(handle);
    errno = S_ISLNK(status->st_mode) ? ELOOP : 0;
    return -1;
  }
  // Through the handle, so that the file opened is the one its status
  // showed; without /proc, the path again, kept only if it is that file.
  char reopen[40];
  snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", handle);
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = open(reopen, flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open(reopen, flags);  // O_NOATIME is the owner's
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, flags | (follow ? 0 : O_NOFOLLOW));
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != status->st_dev ||
                    opened.st_ino != status->st_ino)) {
      close(fd);
      fd = -1;
      errno = 0;
    }
  }
  int error = errno;
  close(handle);
  errno = error;
  return fd;
}

}  // namespace corvane::native
