// os.path.join(directory, name) and os.path.splitext(name) for plain byte
// strings, as the interpreter's posixpath computes them.  Anything else (a
// unicode part, a replaced function, changed separators) is declined.
#include <cstring>

#include "native/native.h"
#include "native/own.h"
#include "native/timings.h"

namespace corvane::native {
namespace {

using L = Library;

OwnFunction posixpath_join(&L::posixpath, "join");
OwnFunction posixpath_splitext(&L::posixpath, "splitext");
OwnFunction genericpath_splitext(&L::genericpath, "_splitext");

bool is_text(PyObject* value, const char* text) {
  return value && PyString_CheckExact(value) && std::strcmp(PyString_AS_STRING(value), text) == 0;
}

// splitext(p) is genericpath._splitext(p, sep, altsep, extsep) with posix's
// "/", None and ".".
bool splitext_is_own(PyObject* splitext) {
  if (!posixpath_splitext.matches(splitext)) return false;
  PyObject* g = PyFunction_GET_GLOBALS(splitext);
  PyObject* inner = module_attribute(global(g, "genericpath"), "_splitext");
  return genericpath_splitext.matches(inner) && is_text(global(g, "sep"), "/") &&
         global(g, "altsep") == Py_None && is_text(global(g, "extsep"), ".");
}

Ref join_natively(PyObject* join, PyObject* directory, PyObject* name) {
  if ( !PyString_CheckExact(directory) || !PyString_CheckExact(name) ||
      !posixpath_join.matches(join))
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
  if ( !PyString_CheckExact(path) || !splitext_is_own(splitext)) return Ref();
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
  if (!kEnabled) return Ref();
  CallTimer timer(&Timings::path);
  Ref path = join_natively(join, directory, name);
  timer.done(static_cast<bool>(path));
  return path;
}

Ref splitext(PyObject* splitext, PyObject* path) {
  if (!kEnabled) return Ref();
  CallTimer timer(&Timings::path);
  Ref parts = splitext_natively(splitext, path);
  timer.done(static_cast<bool>(parts));
  return parts;
}

}  // namespace corvane::native
