#include "native/expat.h"

#include <cstring>

namespace corvane::native {

const PyExpat_CAPI* interpreter_expat() {
  static const PyExpat_CAPI* table = nullptr;
  if (table) return table;
  PyObject* pyexpat = PyDict_GetItemString(PyImport_GetModuleDict(), "pyexpat");  // borrowed
  if (!pyexpat || !PyModule_CheckExact(pyexpat)) return nullptr;
  PyObject* capsule = PyDict_GetItemString(PyModule_GetDict(pyexpat), "expat_CAPI");
  if (!capsule || !PyCapsule_IsValid(capsule, PyExpat_CAPSULE_NAME)) return nullptr;
  auto* candidate =
      static_cast<const PyExpat_CAPI*>(PyCapsule_GetPointer(capsule, PyExpat_CAPSULE_NAME));
  if (!candidate || std::strcmp(candidate->magic, PyExpat_CAPI_MAGIC) != 0 ||
      candidate->size < static_cast<int>(sizeof(PyExpat_CAPI)))
    return nullptr;
  table = candidate;  // static data of pyexpat, which is never unloaded
  return table;
}

}  // namespace corvane::native
