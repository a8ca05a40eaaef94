// shutil.copy of 3.9 to 3.13 on Linux: copy, copyfile (the audit event,
// _samefile, the named-pipe test of _stat, then _fastcopy_sendfile between
// the two open files), copymode.  Where a version's code reaches a name
// the others do not, its entry says from which version on.
#include "native/copy_reach.h"

namespace corvane::native {
namespace {

using L = Library;
using E = Expect;

// A class that isinstance() tests by its subclasses alone (no metaclass of
// its own) and that no str is an instance of: os.DirEntry, as the copy asks
// of its str paths.
bool no_class_of_str(PyObject* value, PyObject*) {
  return Py_TYPE(value) == &PyType_Type &&
         !PyType_IsSubtype(&PyUnicode_Type, reinterpret_cast<PyTypeObject*>(value));
}

// sys.maxsize as a 64-bit build has it: _fastcopy_sendfile bounds its block
// only below 2**32.
bool wide_maxsize(PyObject* value, PyObject*) {
  return PyLong_CheckExact(value) && PyLong_AsSsize_t(value) == PY_SSIZE_T_MAX;
}

PyObject* type_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

}  // namespace

const Reach& copy_reach() {
  static const Reach reach(
      {
          {"", E::twin_function(&L::shutil, "copy")},
          {"__builtins__", E::own_builtins()},
          // if os.path.isdir(dst): its except clause is met for a new file
          {"os.path.isdir", E::twin_function(&L::genericpath, "isdir")},
          {"os.path.isdir.os.stat", E::builtin("posix", "stat")},
          {"os.path.isdir.OSError", E::object(PyExc_OSError)},
          {"os.path.isdir.ValueError", E::object(PyExc_ValueError)},
          {"os.path.isdir.stat.S_ISDIR", E::builtin("_stat", "S_ISDIR")},
          // copyfile(src, dst)
          {"copyfile", E::twin_function(&L::shutil, "copyfile")},
          {"sys.audit", E::builtin("sys", "audit")},
          {"_samefile", E::twin_function(&L::shutil, "_samefile")},
          {"isinstance", E::builtin("builtins", "isinstance")},
          {"os.DirEntry", E::test(no_class_of_str)},
          {"hasattr", E::builtin("builtins", "hasattr")},
          {"os.path.samefile", E::twin_function(&L::genericpath, "samefile")},
          {"os.path.samefile.os.stat", E::builtin("posix", "stat")},
          {"os.path.samefile.samestat", E::twin_function(&L::genericpath, "samestat")},
          {"OSError", E::object(PyExc_OSError)},
          {"enumerate", E::object(type_object(&PyEnum_Type))},
          {"_stat", E::twin_function(&L::shutil, "_stat")},
          {"os.stat", E::builtin("posix", "stat")},
          {"stat.S_ISFIFO", E::builtin("_stat", "S_ISFIFO")},
          {"_WINDOWS", E::object(Py_False)},
          {"open", E::builtin("io", "open"), 0, 0x030C0000},
          {"open", E::builtin("_io", "open"), 0x030C0000},
          {"_HAS_FCOPYFILE", E::object(Py_False)},
          {"_USE_CP_SENDFILE", E::object(Py_True)},
          {"_fastcopy_sendfile", E::twin_function(&L::shutil, "_fastcopy_sendfile")},
          {"os.fstat", E::builtin("posix", "fstat")},
          {"max", E::builtin("builtins", "max")},
          {"sys.maxsize", E::test(wide_maxsize)},
          {"os.sendfile", E::builtin("posix", "sendfile")},
          // copymode(src, dst)
          {"copymode", E::twin_function(&L::shutil, "copymode")},
          {"os.name", E::text("posix"), 0x030D0000},
          {"os.chmod", E::builtin("posix", "chmod")},
          {"stat.S_IMODE", E::builtin("_stat", "S_IMODE")},
      },
      nullptr, kCopyDepth);
  return reach;
}

}  // namespace corvane::native
