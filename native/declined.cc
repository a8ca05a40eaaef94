// The operations the Python 3 build has no native equivalent of: every
// call declines, so it is the interpreter's own.  On 3, ET.parse and the
// iteration of an element already run the interpreter's C accelerator.
#include "native/native.h"

namespace corvane::native {

Ref parse(PyObject*, PyObject*, Precheck*) { return Ref(); }

bool parses_natively() { return false; }

Ref element_children(PyObject*) { return Ref(); }

}  // namespace corvane::native
