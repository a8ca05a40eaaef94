// os.path.join(directory, name) and os.path.splitext(name) for exact strs
// (byte strings on 2.7), as the interpreter's posixpath computes them.
// Anything else (bytes on 3, a path-like object, a replaced function,
// changed separators) is declined.
#include "host/interpreter.h"
#include "native/native.h"
#include "native/reach.h"
#include "native/stand_in.h"

namespace corvane::native {
namespace {

using L = Library;
using E = Expect;

constexpr unsigned long k3 = 0x03000000;

PyObject* type_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

// posixpath.join(a, *p): on 2.7 it reads no global.  On 3 each part goes
// through os.fspath (a str is itself) and the separator comes from
// _get_sep's isinstance(path, bytes); before 3.13 the parts are mapped.
// splitext(p) is genericpath._splitext(p, sep, altsep, extsep): with
// posixpath's globals "/", None and "." on 2.7, with those literals on 3
// after the same fspath and isinstance.  2.7's functions read no builtin
// and do nothing restricted mode forbids, so their builtins are not in the
// tables.  Their depth below the call, with room to spare: the function,
// then _get_sep or _splitext.
const Reach& join_reach() {
  static const Reach reach(
      {
          {"", E::twin_function(&L::posixpath, "join")},
          {"__builtins__", E::own_builtins(), k3},
          {"os.fspath", E::builtin("posix", "fspath"), k3},
          {"_get_sep", E::twin_function(&L::posixpath, "_get_sep"), k3},
          {"isinstance", E::builtin("builtins", "isinstance"), k3},
          {"bytes", E::object(type_object(&PyBytes_Type)), k3},
          {"map", E::object(map_class()), k3, 0x030D0000},
      },
      nullptr, 5);
  return reach;
}

const Reach& splitext_reach() {
  static const Reach reach(
      {
          {"", E::twin_function(&L::posixpath, "splitext")},
          {"genericpath._splitext", E::twin_function(&L::genericpath, "_splitext")},
          {"sep", E::text("/"), 0, k3},
          {"altsep", E::object(Py_None), 0, k3},
          {"extsep", E::text("."), 0, k3},
          {"__builtins__", E::own_builtins(), k3},
          {"os.fspath", E::builtin("posix", "fspath"), k3},
          {"isinstance", E::builtin("builtins", "isinstance"), k3},
          {"bytes", E::object(type_object(&PyBytes_Type)), k3},
      },
      nullptr, 6);
  return reach;
}

Ref join_natively(PyObject* join, PyObject* directory, PyObject* name) {
  if (!is_exact_text(directory) || !is_exact_text(name) || !join_reach().allows(join))
    return Ref();
  // An absolute name replaces the directory, and so does any name joined to
  // an empty directory ('' + name is name itself); a directory that ends in
  // "/" takes the name as it is; else a "/" goes between.
  Py_ssize_t d_size = text_length(directory);
  if (d_size == 0 || (text_length(name) > 0 && text_char(name, 0) == '/'))
    return Ref::borrow(name);
  if (text_char(directory, d_size - 1) != '/') return text_joined_by_slash(directory, name);
  Ref path = Ref::steal(PySequence_Concat(directory, name));
  if (!path) PyErr_Clear();
  return path;
}

Ref splitext_natively(PyObject* splitext, PyObject* path) {
  if (!is_exact_text(path) || !splitext_reach().allows(splitext)) return Ref();
  Py_ssize_t size = text_length(path);
  Py_ssize_t separator = -1, dot = -1;
  for (Py_ssize_t i = 0; i < size; ++i) {
    unsigned long c = text_char(path, i);
    if (c == '/') separator = i;
    if (c == '.') dot = i;
  }
  // The extension starts at the last dot of the last component, unless
  // every character before that dot in the component is a dot.
  Py_ssize_t root_end = size;
  if (dot > separator)
    for (Py_ssize_t i = separator + 1; i < dot; ++i)
      if (text_char(path, i) != '.') {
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
