#include "host/ref.h"

#include "host/interpreter.h"

namespace corvane {

Ref Ref::attr(const Ref& name) const {
#if PY_MAJOR_VERSION < 3
  // A plain module's attribute that its type has nothing of is its
  // dictionary's entry: where the generic lookup finds it, found sooner.
  if (PyModule_CheckExact(p_) && PyString_CheckExact(name.get()) &&
      !_PyType_Lookup(Py_TYPE(p_), name.get()))
    if (PyObject** dict = _PyObject_GetDictPtr(p_); dict && *dict)
      if (PyObject* value = dict_item_cached(*dict, name.get()))  // borrowed
        return Ref::borrow(value);
#endif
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
