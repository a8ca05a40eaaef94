// The native equivalents of the Python 3 build: every call declines, so
// every operation is the interpreter's own.  The equivalents of native/ are
// written against 2.7's interpreter and standard library; on 3, ET.parse
// already runs the interpreter's C accelerator and shutil.copy the kernel's
// copy.
#include "native/native.h"

namespace corvane::native {

bool copy(PyObject*, PyObject*, PyObject*, Precheck*) { return false; }
Ref parse(PyObject*, PyObject*, Precheck*) { return Ref(); }
bool write(PyObject*, PyObject*, Precheck*) { return false; }
bool serialize(PyObject*, std::string*) { return false; }
Ref join(PyObject*, PyObject*, PyObject*) { return Ref(); }
Ref splitext(PyObject*, PyObject*) { return Ref(); }

}  // namespace corvane::native
