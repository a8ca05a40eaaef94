#include "tests/support/embedded.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

extern "C" void initcorvane();  // the is-main build linked into this program

namespace corvane::testing {
namespace {

PyObject* scratch() {
  return PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
}

std::string print_pending() {
  // The interpreter's own report goes to stderr, where ctest shows it.
  PyErr_Print();
  return "Python raised; report above";
}

using InitFunction = void (*)();

InitFunction module_init() {
  static InitFunction init = [] {
    void* library = dlopen(CORVANE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) ADD_FAILURE() << dlerror();
    return library ? reinterpret_cast<InitFunction>(dlsym(library, "initcorvane")) : nullptr;
  }();
  return init;
}

}  // namespace

void exec(const std::string& code) {
  Ref result = Ref::steal(PyRun_String(code.c_str(), Py_file_input, scratch(), scratch()));
  if (!result) ADD_FAILURE() << print_pending() << "\n" << code;
}

Ref eval(const std::string& expression) {
  Ref result = Ref::steal(PyRun_String(expression.c_str(), Py_eval_input, scratch(), scratch()));
  if (!result) ADD_FAILURE() << print_pending() << "\n" << expression;
  return result;
}

std::string eval_string(const std::string& expression) {
  Ref result = eval("str(" + expression + ")");
  return result ? std::string(PyString_AsString(result.get()), PyString_Size(result.get())) : "";
}

void set_global(const std::string& name, const std::string& value) {
  Ref s = check(PyString_FromStringAndSize(value.data(), value.size()));
  PyDict_SetItemString(scratch(), name.c_str(), s.get());
}

void set_argv(const std::vector<std::string>& argv) {
  Ref list = check(PyList_New(0));
  for (const std::string& a : argv) {
    Ref s = check(PyString_FromStringAndSize(a.data(), a.size()));
    PyList_Append(list.get(), s.get());
  }
  PySys_SetObject(const_cast<char*>("argv"), list.get());
}

TracebackEntry InitOutcome::module_entry() const {
  for (const TracebackEntry& e : traceback)
    if (e.file == "<corvane>/") return e;
  return {"", -1, ""};
}

InitOutcome run_init(Switch which, bool fresh_module, const std::string& after_capture) {
  if (fresh_module) exec("import sys\nsys.modules.pop('corvane', None)\n");
  exec("import sys, StringIO\n"
       "_saved_stdout = sys.stdout\n"
       "sys.stdout = _capture = StringIO.StringIO()\n");
  if (!after_capture.empty()) exec(after_capture);
  if (which == Switch::kOn) {
    initcorvane();
  } else if (InitFunction init = module_init()) {
    init();
  }
  InitOutcome outcome;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  outcome.failed = type != nullptr;
  PyObject* g = scratch();
  PyDict_SetItemString(g, "_type", type ? type : Py_None);
  PyDict_SetItemString(g, "_value", value ? value : Py_None);
  PyDict_SetItemString(g, "_tb", traceback ? traceback : Py_None);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  exec("import traceback as _traceback\n"
       "_printed = _capture.getvalue()\n"
       "sys.stdout = _saved_stdout\n"
       "_entries = _traceback.extract_tb(_tb) if _tb is not None else []\n");
  outcome.printed = eval_string("_printed");
  if (outcome.failed) {
    outcome.exception = eval_string("_type.__name__");
    outcome.message = eval_string("_value");
    Ref entries = eval("_entries");
    for (Py_ssize_t i = 0; entries && i < PyList_Size(entries.get()); ++i) {
      PyObject* e = PyList_GetItem(entries.get(), i);
      outcome.traceback.push_back({PyString_AsString(PyTuple_GetItem(e, 0)),
                                   static_cast<int>(PyInt_AsLong(PyTuple_GetItem(e, 1))),
                                   PyString_AsString(PyTuple_GetItem(e, 2))});
    }
  }
  exec("del _type, _value, _tb, _entries\n");
  return outcome;
}

Ref module_attribute(const std::string& name) {
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "corvane");
  if (!module) return Ref();
  Ref value = Ref::steal(PyObject_GetAttrString(module, name.c_str()));
  if (!value) PyErr_Clear();
  return value;
}

std::vector<std::string> module_attribute_names() {
  std::vector<std::string> names;
  Ref listed = eval("sorted(vars(sys.modules['corvane']))");
  for (Py_ssize_t i = 0; listed && i < PyList_Size(listed.get()); ++i)
    names.push_back(PyString_AsString(PyList_GetItem(listed.get(), i)));
  return names;
}

}  // namespace corvane::testing
