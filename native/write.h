// The one part of tree.write(path) each interpreter's writer has its own
// equivalent of: the document made in memory (native/write.cc for 2.7,
// native/write3.cc for 3.9 to 3.13).  write() and serialize() of
// native/native.h share everything else (native/write_file.cc).
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::native {

// Registered prefixes as register_namespace leaves them, an exact
// dictionary of exact strs to exact strs, so that looking a namespace up
// runs no code of a key's own (a Reach test: `operation` is unused).
bool plain_namespace_map(PyObject* map, PyObject* operation);

// Appends the bytes [p, end) to `out`: runs of bytes that `escaped` (by
// byte value) passes are copied whole, each other byte given to `put`.
template <typename Put>
void append_escaped(const char* p, const char* end, const bool* escaped, std::string* out,
                    Put&& put) {
  while (p < end) {
    const char* plain = p;
    while (plain < end && !escaped[static_cast<unsigned char>(*plain)]) ++plain;
    out->append(p, plain);
    if (plain == end) break;
    put(static_cast<unsigned char>(*plain));
    p = plain + 1;
  }
}

// What tree.write(path) would put in the file, `write` being the bound
// method: true when `bytes` holds it, false when the interpreter's writer
// is not all it would reach or the tree is one it might refuse.  Leaves no
// exception pending.
bool serialize_document(PyObject* write, std::string* bytes);

// Visits `root` and every element below it in document order, the order
// in which the writer names and writes them, each with its depth (the
// root's is 1): `visit(element, depth, &children)` reads one element and
// appends its children, in order, to `children`.  The first false stops the
// walk and is its result.  Iterative: documents nest deeper than a C stack.
template <typename Visit>
bool walk_in_document_order(PyObject* root, Visit&& visit) {
  std::vector<std::pair<PyObject*, int>> pending{{root, 1}};
  std::vector<PyObject*> children;
  while (!pending.empty()) {
    auto [element, depth] = pending.back();
    pending.pop_back();
    children.clear();
    if (!visit(element, depth, &children)) return false;
    for (size_t i = children.size(); i-- > 0;) pending.emplace_back(children[i], depth + 1);
  }
  return true;
}

}  // namespace corvane::native
