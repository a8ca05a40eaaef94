// The one test of a path the system's calls take as it stands.
#pragma once

#include <Python.h>

#include <cstring>

namespace corvane {

// The text of `path` when it is an exact byte string without NUL; nullptr
// for any other object.
inline const char* plain_path(PyObject* path) {
  if (!path || !PyString_CheckExact(path)) return nullptr;
  const char* text = PyString_AS_STRING(path);
  if (std::strlen(text) != static_cast<size_t>(PyString_GET_SIZE(path))) return nullptr;
  return text;
}

}  // namespace corvane
