// The children of an element of 2.7's pure-Python ElementTree, as iterating
// it steps through them: Element has no __iter__, so each step is a call of
// its __getitem__, `return self._children[index]`, until IndexError.  When
// that method and its class are the interpreter's own, the list itself is
// what the steps walk, read without a call.
#include <string_view>

#include "native/native.h"
#include "native/own.h"
#include "native/reach.h"
#include "native/stand_in.h"

namespace corvane::native {
namespace {

using L = Library;
using E = Expect;

// What Element.__getitem__ reaches from its function: its class, found in
// its module's namespace; self._children is the instance's own (no name of
// that class's namespace stands in its way).  Its depth below the call:
// the method itself.
const Reach& children_reach() {
  static const Reach reach(
      {
          {"", E::present()},
          {"Element", E::twin_class(&L::etree, "Element")},
      },
      nullptr, 2);
  return reach;
}

// The instance's `_children`, when its dictionary is exact and holds only
// string names (so that no lookup runs code of a key's own).
PyObject* own_children(PyObject* element) {
  PyObject** slot = _PyObject_GetDictPtr(element);
  PyObject* d = slot ? *slot : nullptr;
  if (!d || !PyDict_CheckExact(d)) return nullptr;
  static PyObject* const children_name = interned("_children");
  PyObject* children = nullptr;
  auto* table = reinterpret_cast<PyDictObject*>(d);
  for (Py_ssize_t i = 0; i <= table->ma_mask; ++i) {
    const PyDictEntry& entry = table->ma_table[i];
    if (!entry.me_value) continue;
    if (!PyString_CheckExact(entry.me_key)) return nullptr;
    if (entry.me_key == children_name ||
        (PyString_GET_SIZE(entry.me_key) == 9 &&
         std::string_view(PyString_AS_STRING(entry.me_key), 9) == "_children"))
      children = entry.me_value;
  }
  return children && PyList_CheckExact(children) ? children : nullptr;
}

Ref children_natively(PyObject* element) {
  PyTypeObject* type = Py_TYPE(element);
  if (!type->tp_dict || !PyDict_CheckExact(type->tp_dict)) return Ref();
  PyObject* getitem = PyDict_GetItemString(type->tp_dict, "__getitem__");  // borrowed
  if (!getitem || !PyFunction_Check(getitem)) return Ref();
  const Reach& reach = children_reach();
  if (!reach.allows(getitem)) return Ref();
  if (reinterpret_cast<PyObject*>(type) != reach.found("Element")) return Ref();
  PyObject* children = own_children(element);
  return children ? Ref::borrow(children) : Ref();
}

}  // namespace

Ref element_children(PyObject* element) {
  return stand_in<Ref>(nullptr, [&] { return children_natively(element); });
}

}  // namespace corvane::native
