// What the tests expect of the interpreter the module is built for, where
// 2.7 and 3 differ: the builtins module's name, the in-memory text file,
// the class of an error of the system's calls.
#pragma once

#include <Python.h>

#include <string>

namespace corvane::testing {

constexpr bool kPython3 = PY_MAJOR_VERSION >= 3;
// Whether the command's report shows the statement of the module's entry:
// on 2.7 and from 3.13 on, whose printers take lines from linecache.
constexpr bool kShowsStatement = !kPython3 || PY_VERSION_HEX >= 0x030D0000;

// The builtins module, for `import <it>` in test code.
constexpr const char* kBuiltins = kPython3 ? "builtins" : "__builtin__";
// A module whose StringIO class holds text written to it.
constexpr const char* kStringIO = kPython3 ? "io" : "StringIO";

// The class the interpreter raises for errno `error` from open() (2.7's
// IOError) or from os (2.7's OSError): on 3, OSError's subclass for it.
inline std::string system_error(int error, bool from_open) {
  if (!kPython3) return from_open ? "IOError" : "OSError";
  switch (error) {
    case 2: return "FileNotFoundError";
    case 13: return "PermissionError";
    case 17: return "FileExistsError";
    case 20: return "NotADirectoryError";
    case 21: return "IsADirectoryError";
    default: return "OSError";
  }
}

}  // namespace corvane::testing
