// The one part of tree.write(path) each interpreter's writer has its own
// equivalent of: the document made in memory (native/write.cc for 2.7,
// native/write3.cc for 3.9 to 3.13).  write() and serialize() of
// native/native.h share everything else (native/write_file.cc).
#pragma once

#include <Python.h>

#include <string>

namespace corvane::native {

// What tree.write(path) would put in the file, `write` being the bound
// method: true when `bytes` holds it, false when the interpreter's writer
// is not all it would reach or the tree is one it might refuse.  Leaves no
// exception pending.
bool serialize_document(PyObject* write, std::string* bytes);

}  // namespace corvane::native
