// The operation the Python 3 build has no native equivalent of: every call
// declines, so it is the interpreter's own.  On 3 the iteration of an
// element already runs the interpreter's C accelerator.
#include "native/native.h"

namespace corvane::native {

Ref element_children(PyObject*) { return Ref(); }

}  // namespace corvane::native
