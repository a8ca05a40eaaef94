// The one test of a path the system's calls take as it stands.
#pragma once

#include <Python.h>

#include <cstring>

namespace corvane {

#if PY_MAJOR_VERSION < 3
// The text of `path` when it is an exact byte string without NUL; nullptr
// for any other object.
inline const char* plain_path(PyObject* path) {
  if (!path || !PyString_CheckExact(path)) return nullptr;
  const char* text = PyString_AS_STRING(path);
  if (std::strlen(text) != static_cast<size_t>(PyString_GET_SIZE(path))) return nullptr;
  return text;
}
#else
// The bytes the system's calls get for `path` when it is an exact str
// without NUL whose file-system encoding is its own UTF-8 (kept with the
// str, so valid while it lives): the file system's encoding is UTF-8 and
// the str holds no surrogate-escaped byte.  nullptr for anything else, with
// no exception left pending.
const char* plain_path(PyObject* path);
#endif

}  // namespace corvane
