// shutil.copy of 2.7.18: copy, copyfile (with _samefile and the named-pipe
// test), copyfileobj, copymode.
#include "native/copy_reach.h"

namespace corvane::native {
namespace {

using L = Library;
using E = Expect;

}  // namespace

// A dotted name is followed from the function before it: os.path.isdir.os.stat is the os.stat that
// isdir finds in its own module, so it needs an entry beside copyfile's os.stat. S_ISDIR and
// S_ISFIFO are Python functions here, hence the entries for the S_IFMT and constants they read;
// S_IMODE reads no global. The OSError entries matter on success too, since a destination that
// does not exist yet makes os.stat raise and the except clauses look the class up.
const Reach& copy_reach() {
  // Built once, on the first call; later calls reuse the same table.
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
  // The table has static storage, so the reference outlives the call and callers need no copy.
  return reach;
}

}  // namespace corvane::native
