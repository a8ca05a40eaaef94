#include "host/module.h"

namespace corvane {

Module& Module::instance() {
  static Module* const module = new Module;  // deliberately never freed
  return *module;
}

Ref Module::global(const Ref& name) const {
  if (PyObject* value = PyDict_GetItem(dict.get(), name.get()))  // borrowed
    return Ref::borrow(value);
  if (PyObject* value = PyObject_GetAttr(builtins.get(), name.get()))
    return Ref::steal(value);
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined",
               PyString_AS_STRING(name.get()));
  throw HostError();
}

Ref Module::import(const Ref& name, const Ref* from_list) const {
  Ref import_function = builtins.attr(names.dunder_import);
  Ref no_names;
  if (!from_list) {
    no_names = check(PyList_New(0));
    from_list = &no_names;
  }
  Ref locals = check(PyDict_New());
  Ref relative_first = check(PyInt_FromLong(-1));
  return import_function.call({name, dict, locals, *from_list, relative_first});
}

std::optional<std::string> Module::shown(const char* name) const {
  if (!dict) return std::nullopt;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  // set aside while the value is shown
  std::optional<std::string> text;
  if (PyObject* bound = PyDict_GetItemString(dict.get(), name)) {  // borrowed
    Ref repr = Ref::steal(PyObject_Repr(bound));
    if (repr && PyString_Check(repr.get()))
      text = std::string(PyString_AS_STRING(repr.get()), PyString_GET_SIZE(repr.get()));
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return text;
}

void Module::bind(const Ref& name, const Ref& value) const {
  check_status(PyDict_SetItem(dict.get(), name.get(), value.get()));
}

}  // namespace corvane
