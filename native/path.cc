// os.path.join(directory, name) and os.path.splitext(name) for plain byte
// strings, as the interpreter's posixpath computes them.  Anything else (a
// unicode part, a replaced function, changed separators) is declined.
#include <cstring>

#include "native/native.h"
#include "native/reach.h"
#include "native/stand_in.h"

namespace corvane::native {
namespace {

using L = Library;
using E = Expect;

// posixpath.join(a, *p) reads no global; splitext(p) is
// genericpath._splitext(p, sep, altsep, extsep) with posix's "/", None and
// ".".  Neither reads a builtin or does anything restricted mode forbids, so
// their builtins are not in the tables.  Their depth below the call, with
// room to spare: the function, then _splitext.
const Reach& join_reach() {
  static const Reach reach({{"", E::twin_function(&L::posixpath, "join")}}, nullptr, 5);
  return reach;
}

const Reach& splitext_reach() {
  static const Reach reach(
      {
          {"", E::twin_function(&L::posixpath, "splitext")},
          {"genericpath._splitext", E::twin_function(&L::genericpath, "_splitext")},
          {"sep", E::text("/")},
          {"altsep", E::object(Py_None)},
          {"extsep", E::text(".")},
      },
      nullptr, 6);
  return reach;
}

Ref join_natively(PyObject* join, PyObject* directory, PyObject* name) {
  if (!PyString_CheckExact(directory) || !PyString_CheckExact(name) ||
      !join_reach().allows(join))
    return Ref();
  const char* d = PyString_AS_STRING(directory);
  Py_ssize_t d_size = PyString_GET_SIZE(directory);
  // An absolute name replaces the directory; an empty directory or one that
  // ends in "/" takes the name as it is; else a "/" goes between.
  if (PyString_GET_SIZE(name) > 0 && PyString_AS_STRING(name)[0] == '/')
    return Ref::borrow(name);
  bool separator = d_size > 0 && d[d_size - 1] != '/';
  Py_ssize_t size = d_size + separator + PyString_GET_SIZE(name);
  Ref path = Ref::steal(PyString_FromStringAndSize(nullptr, size));
  if (!path) {
    PyErr_Clear();
    return Ref();
  }
  char* p = PyString_AS_STRING(path.get());
  std::memcpy(p, d, d_size);
  if (separator) p[d_size] = '/';
  std::memcpy(p + d_size + separator, PyString_AS_STRING(name), PyString_GET_SIZE(name));
  return path;
}

Ref splitext_natively(PyObject* splitext, PyObject* path) {
  if (!PyString_CheckExact(path) || !splitext_reach().allows(splitext)) return Ref();
  const char* p = PyString_AS_STRING(path);
  Py_ssize_t size = PyString_GET_SIZE(path);
  Py_ssize_t separator = -1, dot = -1;
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (p[i] == '/') separator = i;
    if (p[i] == '.') dot = i;
  }
  // The extension starts at the last dot of the last component, unless
  // every character before that dot in the component is a dot.
  Py_ssize_t root_end = size;
  if (dot > separator)
    for (Py_ssize_t i = separator + 1; i < dot; ++i)
      if (p[i] != '.') {
        root_end = dot;
        break;
      }
  // Slices as Python makes them (the whole string is the string itself).
  Ref root = Ref::steal(PySequence_GetSlice(path, 0, root_end));
  Ref extension = Ref::steal(PySequence_GetSlice(path, root_end, size));
  Ref pair = root && extension ? Ref::steal(PyTuple_Pack(2, root.get(), extension.get())) : Ref();
  if (!pair) PyErr_Clear();
  return pair;
}

}  // namespace

Ref join(PyObject* join, PyObject* directory, PyObject* name) {
  return stand_in<Ref>(&Timings::path, [&] { return join_natively(join, directory, name); });
}

Ref splitext(PyObject* splitext, PyObject* path) {
  return stand_in<Ref>(&Timings::path, [&] { return splitext_natively(splitext, path); });
}

}  // namespace corvane::native
