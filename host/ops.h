// The interpreter operations the module body is made of, each a thin layer
// over the C API.  Every one either returns its result or throws HostError
// with the interpreter's own exception pending; none of them adds a message
// of its own except where a text is given below.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/module.h"
#include "host/ref.h"

namespace corvane {

// bool(value).
bool truth(const Ref& value);

// left == right, then its truth.
bool equals(const Ref& left, const Ref& right);

// item in container (the container's own __contains__ or iteration).
bool contains(const Ref& container, const Ref& item);

// left + right.
Ref concat(const Ref& left, const Ref& right);

// sequence[index]: taken directly from a list or tuple that is long enough,
// else the general item access at that integer, which raises the
// interpreter's IndexError for a list that is too short.
Ref item(const Ref& sequence, Py_ssize_t index);

// frozenset(iterable): a hashed index of a listing's names for membership
// tests.  Same answers as a search of the listing for exactly equal strings.
Ref hashed_index(const Ref& iterable);

// a, b = value.  Exactly two items or the interpreter's ValueError:
// "too many values to unpack (expected 2)", and for N < 2 items
// "need more than N value(s) to unpack" (2.7) or
// "not enough values to unpack (expected 2, got N)" (3); an error of the
// iteration stands.
std::pair<Ref, Ref> unpack_pair(const Ref& value);

// Raises shutil.copy's refusal of a copy onto its own source, in the
// interpreter's words: shutil.Error "`src` and `dst` are the same file" on
// 2.7, shutil.SameFileError "'src' and 'dst' are the same file" on 3.
[[noreturn]] void raise_same_file(const Module& m, const Ref& source, const Ref& destination);

// How many levels os.makedirs, called now from C, may recurse before the
// interpreter's recursion limit stops it: the limit less the depth in use,
// less what the call from C takes (the call and the frame on 2.7, 3.9 and
// 3.10; the frame alone from 3.11 on).
long recursion_headroom();

// Raises what the interpreter raises when os.makedirs recurses past that:
// RuntimeError "maximum recursion depth exceeded in cmp" on 2.7,
// RecursionError "maximum recursion depth exceeded while calling a Python
// object" on 3.9 and 3.10, RecursionError "maximum recursion depth
// exceeded" from 3.11 on.
[[noreturn]] void raise_makedirs_too_deep();

// A new in-memory file of the kind a document's write takes: a
// cStringIO.StringIO on 2.7, an io.BytesIO on 3, imported as the module's
// imports are.
Ref memory_file(const Module& m);

// What prints a line: on 3 the builtin `print` as a module-level name
// (looked up before its argument is computed, as the statement does), on
// 2.7 nothing, since the print statement is no name.
Ref print_function(const Module& m);

// print(value) with what print_function gave.  On 2.7, the print statement:
// sys.stdout fetched anew (RuntimeError "lost sys.stdout" when there is
// none), its soft space written and cleared, the value written raw, then
// "\n".  On 3, the call print(value).
void print_line(const Ref& print, const Ref& value);

// The bytes of a host string: a str path's bytes for the system's calls
// (its file-system encoding on 3), or a binary file's read as it is (a byte
// string on 3); TypeError for any other value.
std::string string_bytes(const Ref& value);

// The bytes of a text: a unicode string in UTF-8, a byte string as it is;
// TypeError for any other value.
std::string text_bytes(const Ref& value);

// A new text of these UTF-8 bytes as the parser gives an element's text: on
// 2.7 a byte string when they are ASCII, else unicode; on 3 a str.
// UnicodeDecodeError for bytes that are not UTF-8.
Ref element_text(std::string_view utf8);

// A new str of these bytes, as os gives a name (path_from_bytes).
Ref host_string(std::string_view bytes);

// A new string of these bytes of the kind a binary file's read gives and
// its write takes: a str on 2.7, bytes on 3.
Ref binary_string(std::string_view bytes);

// A new list of the values, in order.
Ref host_list(const std::vector<Ref>& values);

}  // namespace corvane
