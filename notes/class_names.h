// Class names that a loader takes for different classes although a person
// means one: "Person" and "person", "White Fish" and "Whitefish".
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::command {

// How many objects of each class name the first and the second input hold.
using ClassCounts = std::map<std::string, std::array<long, 2>>;

// The name with ASCII letters in lower case and every space, tab, `-` and
// `_` dropped: names with the same key differ only in those.
std::string class_key(std::string_view name);

// Every group of two or more names with one key, each name with its counts,
// the names of a group in byte order and the groups by their first name.
std::vector<ClassCounts> near_duplicate_classes(const ClassCounts& counts);

// The renames that make a group of near_duplicate_classes one class, as
// OLD=NEW: every other name into the one with the most objects of both
// inputs; on a tie the one with the most in the first input, then the
// first in byte order.
std::vector<std::string> renames_into_one(const ClassCounts& group);

// `--rename-class OLD=NEW` as a shell takes it: in single quotes unless it
// is only letters, digits and -_.=+,:@%/.
std::string rename_option(const std::string& rename);

// The class names of a document's objects as the interpreter's
// ElementTree reads them: for each `object` child of the root, the text of
// its first `name` child, stripped (an object without one counts for no
// class).  Read by hand in the plain form (below), else scanned with the
// interpreter's own expat, building no tree; nothing when the file is not a
// regular one that it parses, or expat is not loaded, and the caller then
// asks the interpreter's parse.
std::optional<std::vector<std::string>> scan_object_names(const std::string& path);
// The same for a file open for reading, at its start, that fstat() found
// a regular one.
std::optional<std::vector<std::string>> scan_object_names(int fd);
// The same for a document's bytes already read.
std::optional<std::vector<std::string>> document_object_names(std::string_view content);

// The same names read without expat from a document in the plain form most
// annotations take: printable ASCII and whitespace only, elements with or
// without attributes, and nothing else (no declaration, comment,
// processing instruction, reference, CDATA section or namespace).  Nothing
// for any other document, well-formed or not, which expat must judge.
std::optional<std::vector<std::string>> plain_object_names(std::string_view document);

}  // namespace corvane::command
