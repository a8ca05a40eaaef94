// shutil.copy(src, dst) for a regular file onto a new or regular
// destination that is not the source: the data, then the mode bits.
//
// The interpreter's copy tests the destination for a directory, compares
// the two files, refuses named pipes, opens both, copies in blocks and
// copies the mode with chmod.  Here one stat of each path decides whether
// the call is that plain case; anything else (a directory, a pipe, a device,
// the same file, any failing call) is declined before the destination is
// opened, or, once it is, by giving the whole copy back to the interpreter,
// which opens and truncates the destination again.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/plain_path.h"
#include "native/files.h"
#include "native/native.h"
#include "native/reach.h"
#include "native/stand_in.h"

namespace corvane::native {
namespace {

// How deep below the call the interpreter's copy goes, with some room to
// spare: shutil.copy, copyfile, _samefile, os.path.samefile, os.stat.
constexpr int kCopyDepth = 8;
// The kernel's copy in slices of this much, so that an interrupt is seen
// between them.
constexpr size_t kCopySlice = 8 << 20;

using L = Library;
using E = Expect;

// Everything shutil.copy reaches when it copies one regular file onto a
// destination that is not a directory.
const Reach& copy_reach() {
  static const Reach reach(
      {
          {"", E::twin_function(&L::shutil, "copy")},
          {"__builtins__", E::own_builtins()},
          // if os.path.isdir(dst)
          {"os.path.isdir", E::twin_function(&L::genericpath, "isdir")},
          {"os.path.isdir.os.stat", E::builtin("posix", "stat")},
          {"os.path.isdir.os.error", E::object(PyExc_OSError)},
          {"os.path.isdir.stat.S_ISDIR", E::twin_function(&L::stat, "S_ISDIR")},
          {"os.path.isdir.stat.S_ISDIR.S_IFMT", E::twin_function(&L::stat, "S_IFMT")},
          {"os.path.isdir.stat.S_ISDIR.S_IFDIR", E::twin_value(&L::stat, "S_IFDIR")},
          // copyfile(src, dst): _samefile, the named-pipe test, open, copyfileobj
          {"copyfile", E::twin_function(&L::shutil, "copyfile")},
          {"_samefile", E::twin_function(&L::shutil, "_samefile")},
          {"hasattr", E::builtin("__builtin__", "hasattr")},
          {"os.path.samefile", E::twin_function(&L::posixpath, "samefile")},
          {"os.path.samefile.os.stat", E::builtin("posix", "stat")},
          {"os.path.samefile.samestat", E::twin_function(&L::posixpath, "samestat")},
          {"OSError", E::object(PyExc_OSError)},
          {"os.stat", E::builtin("posix", "stat")},
          {"stat.S_ISFIFO", E::twin_function(&L::stat, "S_ISFIFO")},
          {"stat.S_ISFIFO.S_IFMT", E::twin_function(&L::stat, "S_IFMT")},
          {"stat.S_ISFIFO.S_IFIFO", E::twin_value(&L::stat, "S_IFIFO")},
          {"open", E::builtin("__builtin__", "open")},
          {"copyfileobj", E::twin_function(&L::shutil, "copyfileobj")},
          // copymode(src, dst)
          {"copymode", E::twin_function(&L::shutil, "copymode")},
          {"os.chmod", E::builtin("posix", "chmod")},
          {"stat.S_IMODE", E::twin_function(&L::stat, "S_IMODE")},
      },
      nullptr, kCopyDepth);
  return reach;
}

// Copies the whole of `in` to `out`: the kernel's copy where it can, else
// blocks.  False on any failure.
bool copy_data(int in, int out) {
  bool kernel_copy = true;
  for (;;) {
    if (interrupt_pending()) return false;
    if (kernel_copy) {
      ssize_t done = copy_file_range(in, nullptr, out, nullptr, kCopySlice, 0);
      if (done > 0) continue;
      if (done == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM)
        return false;
      // Not between these files: on with plain blocks from where it stopped.
      kernel_copy = false;
    }
    char buffer[65536];
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t written = 0; written < got;) {
      if (interrupt_pending()) return false;
      ssize_t put = ::write(out, buffer + written, got - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      written += put;
    }
  }
}

bool copy_plain_file(const char* source, const char* destination) {
  struct stat from;
  if (stat(source, &from) != 0 || !S_ISREG(from.st_mode)) return false;
  // The source first: the interpreter's copy creates nothing when it cannot
  // be read.
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open_for_writing(destination, &from);
  if (out < 0) {
    close(in);
    return false;
  }
  bool copied = copy_data(in, out) && fchmod(out, from.st_mode & 07777) == 0;
  copied = close(out) == 0 && copied;
  close(in);
  return copied;
}

}  // namespace

bool copy(PyObject* copy, PyObject* source, PyObject* destination) {
  return stand_in<bool>(&Timings::copy, [&] {
    const char* from = plain_path(source);
    const char* to = plain_path(destination);
    return from && to && copy_reach().allows(copy) && copy_plain_file(from, to);
  });
}

}  // namespace corvane::native
