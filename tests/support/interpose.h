// Replacements for two interpreter entry points, defined in the test
// program so that they take the place of libpython's for every caller in
// the process (the module loaded from corvane.so included).  Each passes
// through to the real one unless a test has set it up otherwise.
#pragma once

namespace corvane::testing {

// Version text Py_GetVersion returns; nullptr for the real one.
void fake_version(const char* text);
// When true, the creation of the module named corvane (Py_InitModule4_64 on
// 2.7, PyModule_Create2 on 3) returns NULL with no exception set.
void fail_module_creation(bool fail);

}  // namespace corvane::testing
