#include "host/ref.h"

namespace corvane {

Ref Ref::attr(const Ref& name) const {
  return check(PyObject_GetAttr(p_, name.get()));
}

Ref Ref::call(std::initializer_list<Borrowed> args) const {
  Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (const Borrowed& arg : args) {
    Py_INCREF(arg.get());
    PyTuple_SET_ITEM(tuple.get(), i++, arg.get());  // steals the new reference
  }
  // PyObject_Call makes the recursion-depth check and turns a NULL result
  // without an exception into SystemError.
  return check(PyObject_Call(p_, tuple.get(), nullptr));
}

}  // namespace corvane
