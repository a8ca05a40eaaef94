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

#include <cstring>

#include "native/native.h"
#include "native/own.h"
#include "native/timings.h"

namespace corvane::native {
namespace {

using L = Library;

OwnFunction shutil_copy(&L::shutil, "copy");
OwnFunction shutil_copyfile(&L::shutil, "copyfile");
OwnFunction shutil_samefile(&L::shutil, "_samefile");
OwnFunction shutil_copyfileobj(&L::shutil, "copyfileobj");
OwnFunction shutil_copymode(&L::shutil, "copymode");
OwnFunction path_isdir(&L::genericpath, "isdir");
OwnFunction path_samefile(&L::posixpath, "samefile");
OwnFunction path_samestat(&L::posixpath, "samestat");
OwnFunction stat_s_ifmt(&L::stat, "S_IFMT");
OwnFunction stat_s_isdir(&L::stat, "S_ISDIR");
OwnFunction stat_s_isfifo(&L::stat, "S_ISFIFO");
OwnFunction stat_s_imode(&L::stat, "S_IMODE");

// An `os` module as the copy uses it: stat, chmod, error and path.
bool own_os(PyObject* os) {
  return is_builtin(module_attribute(os, "stat"), "posix", "stat") &&
         is_builtin(module_attribute(os, "chmod"), "posix", "chmod") &&
         module_attribute(os, "error") == PyExc_OSError;
}

// A `stat` module whose tests and constants are the interpreter's own.
bool own_stat(PyObject* stat_module) {
  const Library* library = Library::get();
  PyObject* isdir = module_attribute(stat_module, "S_ISDIR");
  if (!library || !stat_s_isdir.matches(isdir)) return false;
  PyObject* globals = PyFunction_GET_GLOBALS(isdir);
  if (!stat_s_isfifo.matches(module_attribute(stat_module, "S_ISFIFO"), globals) ||
      !stat_s_imode.matches(module_attribute(stat_module, "S_IMODE"), globals) ||
      !stat_s_ifmt.matches(global(globals, "S_IFMT"), globals))
    return false;
  for (const char* constant : {"S_IFDIR", "S_IFIFO"}) {
    PyObject* value = global(globals, constant);
    PyObject* expected = PyDict_GetItemString(library->stat.get(), constant);
    if (!value || !expected || !PyInt_CheckExact(value) ||
        PyInt_AS_LONG(value) != PyInt_AS_LONG(expected))
      return false;
  }
  return true;
}

// Everything shutil.copy reaches when it copies one regular file onto a
// destination that is not a directory.
bool copy_is_own(PyObject* copy) {
  if (!shutil_copy.matches(copy)) return false;
  PyObject* g = PyFunction_GET_GLOBALS(copy);
  PyObject* os = global(g, "os");
  PyObject* os_path = module_attribute(os, "path");
  if (!own_os(os) || !builtin_unreplaced(g, "open") || !builtin_unreplaced(g, "hasattr") ||
      global(g, "OSError") != PyExc_OSError)
    return false;

  PyObject* isdir = module_attribute(os_path, "isdir");
  if (!path_isdir.matches(isdir)) return false;
  PyObject* gp = PyFunction_GET_GLOBALS(isdir);
  if (!own_os(global(gp, "os")) || !own_stat(global(gp, "stat"))) return false;

  PyObject* samefile = module_attribute(os_path, "samefile");
  if (!path_samefile.matches(samefile)) return false;
  PyObject* pp = PyFunction_GET_GLOBALS(samefile);
  if (!own_os(global(pp, "os")) || !path_samestat.matches(global(pp, "samestat"), pp))
    return false;

  return shutil_copyfile.matches(global(g, "copyfile"), g) &&
         shutil_samefile.matches(global(g, "_samefile"), g) &&
         shutil_copyfileobj.matches(global(g, "copyfileobj"), g) &&
         shutil_copymode.matches(global(g, "copymode"), g) &&
         own_stat(global(g, "stat"));
}

// A path the interpreter's open() takes as it stands: a plain byte string
// without NUL.
const char* plain_path(PyObject* path) {
  if (!PyString_CheckExact(path)) return nullptr;
  const char* text = PyString_AS_STRING(path);
  if (std::strlen(text) != static_cast<size_t>(PyString_GET_SIZE(path))) return nullptr;
  return text;
}

// Copies the whole of `in` to `out`: the kernel's copy where it can, else
// blocks.  False on any failure.
bool copy_data(int in, int out) {
  bool kernel_copy = true;
  for (;;) {
    if (kernel_copy) {
      ssize_t done = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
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
  struct stat from, to;
  if (stat(source, &from) != 0 || !S_ISREG(from.st_mode)) return false;
  if (stat(destination, &to) == 0) {
    if (!S_ISREG(to.st_mode) || (to.st_dev == from.st_dev && to.st_ino == from.st_ino))
      return false;
  } else if (errno != ENOENT) {
    return false;
  }
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
  if (!kEnabled) return false;
  CallTimer timer(&Timings::copy);
  const char* from = plain_path(source);
  const char* to = plain_path(destination);
  return timer.done(from && to && copy_is_own(copy) && copy_plain_file(from, to));
}

}  // namespace corvane::native
