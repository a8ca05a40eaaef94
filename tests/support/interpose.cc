/*
 * Stands in for interpreter functions by defining the same symbols in the test program. Each
 * replacement first looks at the state set through fake_version or fail_module_creation, and
 * otherwise forwards to the real function. That state is global to the process, so a test that
 * sets it must reset it for the tests after it.
 */
#include "tests/support/interpose.h"

#include <Python.h>
#include <dlfcn.h>

#include <cstring>

namespace {

const char* version_text = nullptr;
bool module_creation_fails = false;

// Only corvane's own module fails: an import the test's own Python code
// makes meanwhile (3.9 creates _sre's module this way) must not.
bool fails(const char* module_name) {
  return module_creation_fails && module_name && std::strcmp(module_name, "corvane") == 0;
}

template <class Function>
Function real(const char* name) {
  // RTLD_NEXT searches only the objects loaded after this one. A default lookup could find the
  // replacement itself and recurse without end.
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace corvane::testing {
void fake_version(const char* text) { version_text = text; }
void fail_module_creation(bool fail) { module_creation_fails = fail; }
}  // namespace corvane::testing

extern "C" const char* Py_GetVersion() {
  if (version_text) return version_text;
  static auto get_version = real<const char* (*)()>("Py_GetVersion");
  return get_version();
}

#if PY_MAJOR_VERSION < 3
extern "C" PyObject* Py_InitModule4_64(const char* name, PyMethodDef* methods,
                                       const char* doc, PyObject* self, int api_version) {
  if (fails(name)) return nullptr;
  static auto init_module =
      real<PyObject* (*)(const char*, PyMethodDef*, const char*, PyObject*, int)>(
          "Py_InitModule4_64");
  return init_module(name, methods, doc, self, api_version);
}
#else
extern "C" PyObject* PyModule_Create2(PyModuleDef* definition, int api_version) {
  if (fails(definition->m_name)) return nullptr;
  static auto create_module = real<PyObject* (*)(PyModuleDef*, int)>("PyModule_Create2");
  return create_module(definition, api_version);
}
#endif
