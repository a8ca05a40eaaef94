#include "host/module.h"

#include "host/exception.h"
#include "host/interpreter.h"
#include "host/strings.h"

namespace corvane {

Module& Module::instance() {
  // A plain static object would be destroyed at process exit and drop its references then,
  // possibly after the interpreter has shut down; a static pointer runs no destructor.
  static Module* const module = new Module;  // deliberately never freed
  return *module;
}

Ref builtins_module() {
  PyObject* builtins = PyImport_AddModule(PY_MAJOR_VERSION < 3 ? "__builtin__" : "builtins");
  if (!builtins) throw HostError();
  return Ref::borrow(builtins);  // the module table's
}

Ref Module::global(const Ref& name) const {
  if (PyObject* value = dict_item_cached(dict.get(), name.get()))  // borrowed
    return Ref::borrow(value);
  // A new reference, hence steal, where the dictionary's answer above is borrowed.
  if (PyObject* value = PyObject_GetAttr(builtins.get(), name.get()))
    return Ref::steal(value);
  // Replaces the exception that the failed attribute lookup left pending, so the caller sees a
  // NameError.
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined",
               text_of(name.get()).value_or("").c_str());
  throw HostError();
}

Ref Module::import(const Ref& name, const Ref* from_list) const {
  Ref import_function = builtins.attr(names.dunder_import);
  // Declared outside the if because from_list may point at it until the call below.
  Ref no_names;
  if (!from_list) {
    no_names = check(PyList_New(0));
    from_list = &no_names;
  }
  Ref locals = check(PyDict_New());
  // On 2.7, -1 tries a relative import before an absolute one; Python 3 rejects negative levels,
  // so 0 asks for an absolute import only.
  Ref level = integer(PY_MAJOR_VERSION < 3 ? -1 : 0);
  return import_function.call({name, dict, locals, *from_list, level});
}

std::optional<std::string> Module::shown(const char* name) const {
  if (!dict) return std::nullopt;
  ExceptionSetAside aside;  // while the value is shown
  std::optional<std::string> text;
  if (PyObject* bound = PyDict_GetItemString(dict.get(), name)) {  // borrowed
    Ref repr = Ref::steal(PyObject_Repr(bound));
    text = text_of(repr.get());
  }
  return text;
}

void Module::bind(const Ref& name, const Ref& value) const {
  // PyDict_SetItem takes references of its own, so the caller's Refs stay valid and still owned by
  // the caller.
  check_status(PyDict_SetItem(dict.get(), name.get(), value.get()));
}

}  // namespace corvane
