// The interpreter's strings and integers, whichever C API the module is
// built for: on 2.7 a str is a byte string and an int a machine integer of
// its own type; on 3 a str is text (paths decoded from the file system's
// bytes with surrogateescape, as os gives them) and every int is a long.
// Everything outside host/ that needs a string, a path's bytes or a number
// goes through these, so that it reads the same for both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/ref.h"

namespace corvane {

// A str of ASCII or UTF-8 text: interned (a name), or plain (a literal).
// On failure the pending exception is set.
Ref interned_str(const char* text);
Ref str_from(std::string_view text);

// A path as the interpreter's os gives it for these bytes of the system: the
// bytes themselves on 2.7, their file-system decoding (surrogateescape) on 3.
Ref path_from_bytes(std::string_view bytes);

// The bytes the system's calls get for a str path: itself on 2.7, its
// file-system encoding on 3.  Raises as the interpreter's own conversion
// does (a str that does not encode, a value that is no str).
std::string path_bytes(const Ref& path);

// Readable text of a str (UTF-8 on 3, characters that do not encode
// escaped as the interpreter's stderr escapes them); nothing for a value
// that is not a str, with no exception left pending.
std::optional<std::string> text_of(PyObject* value);

// repr(value) as text.  On failure the pending exception is set.
std::string shown(const Ref& value);

// int(value) of an int the interpreter made: its value, its bits modulo
// 2**64.  On failure the pending exception is set.
long long_value(const Ref& value);
std::uint64_t integer_bits(const Ref& value);
Ref integer(Py_ssize_t value);

// format % arguments for a str format.
Ref str_percent(const Ref& format, const Ref& arguments);

// The class of the errors the system's calls raise in os and shutil
// (EnvironmentError on 2.7, OSError on 3), and the one an open() raises
// (IOError on 2.7).
PyObject* system_error_class();
PyObject* open_error_class();

// The module whose classes the interpreter's report names without a
// module: "exceptions" on 2.7, "builtins" on 3.
const char* builtin_exceptions_module();

// Where the versions of the interpreter's posixpath.realpath part ways,
// for a model of it (of the version the module is built for).
struct RealPathRules {
  // A link met again while it is being resolved, in a loop: its path is
  // kept as a plain part and the rest resolved after it (3.13 on), else
  // the rest is joined on unresolved.
  bool keeps_looping_link;
  // A part holding a NUL byte raises, as lstat refuses it, else it counts
  // as no link (3.9).
  bool nul_part_raises;
};
RealPathRules realpath_rules();

}  // namespace corvane
