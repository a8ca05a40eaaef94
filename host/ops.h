// The interpreter operations the module body is made of, each a thin layer
// over the C API.  Every one either returns its result or throws HostError
// with the interpreter's own exception pending; none of them adds a message
// of its own except where a text is given below.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// a, b = value.  Exactly two items or ValueError
// "too many values to unpack (expected 2)" /
// "need more than N value(s) to unpack"; an error of the iteration stands.
std::pair<Ref, Ref> unpack_pair(const Ref& value);

// The print of one value: sys.stdout fetched anew (RuntimeError
// "lost sys.stdout" when there is none), its soft space written and cleared,
// the value written raw, then "\n".
void print_line(const Ref& value);

// The bytes of a host string, such as the bytes the system's calls get for
// a str path; TypeError for any other value.
std::string string_bytes(const Ref& value);

// The bytes of a text: a host string as it is, a unicode one in UTF-8;
// TypeError for any other value.
std::string text_bytes(const Ref& value);

// A new host string holding the bytes.
Ref host_string(std::string_view bytes);

// A new list of the values, in order.
Ref host_list(const std::vector<Ref>& values);

}  // namespace corvane
