#include "tests/support/embedded.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "host/module.h"
#include "host/strings.h"
#include "tests/support/interpreter.h"

namespace corvane::testing {
namespace {

// The tests' own namespace, with the builtins module bound as _builtins
// whatever the interpreter calls it.
PyObject* scratch() {
  PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  if (!PyDict_GetItemString(main, "_builtins"))
    PyDict_SetItemString(main, "_builtins", builtins_module().get());
  return main;
}

std::string print_pending() {
  // The interpreter's own report goes to stderr, where ctest shows it.
  PyErr_Print();
  return "Python raised; report above";
}

#if PY_MAJOR_VERSION < 3
using InitFunction = void (*)();
constexpr const char* kInitName = "initcorvane";
#else
using InitFunction = PyObject* (*)();
constexpr const char* kInitName = "PyInit_corvane";
#endif

InitFunction module_init() {
  static InitFunction init = [] {
    void* library = dlopen(CORVANE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) ADD_FAILURE() << dlerror();
    return library ? reinterpret_cast<InitFunction>(dlsym(library, kInitName)) : nullptr;
  }();
  return init;
}

// The extension module as built, its initialisation called as the importer
// calls it (directly: 3's importer would initialise it only once); on 3 the
// module it returns goes into sys.modules, as the importer would put it.
void import_built_module() {
  InitFunction init = module_init();
  if (!init) return;
#if PY_MAJOR_VERSION < 3
  init();
#else
  if (Ref module = Ref::steal(init()))
    PyDict_SetItemString(PyImport_GetModuleDict(), "corvane", module.get());
#endif
}

// Whether the last initialisation was the linked one, whose namespace
// stands in for a module that a failure left nowhere (on 3).
bool last_was_linked = false;

// The is-main build linked into this program, as the command runs it; on 3
// the module it returns goes into sys.modules, as the importer would put it.
void run_linked_module() {
  corvane::initialise();
  if (kPython3 && !PyErr_Occurred())
    PyDict_SetItemString(PyImport_GetModuleDict(), "corvane", Module::instance().module.get());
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
  return result ? text_of(result.get()).value_or("") : "";
}

void set_global(const std::string& name, const std::string& value) {
  Ref s = path_from_bytes(value);
  PyDict_SetItemString(scratch(), name.c_str(), s.get());
}

void set_argv(const std::vector<std::string>& argv) {
  Ref list = check(PyList_New(0));
  for (const std::string& a : argv) {
    Ref s = path_from_bytes(a);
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
  exec(std::string("import sys, ") + kStringIO + " as _string_io\n" +
       "_saved_stdout = sys.stdout\n"
       "sys.stdout = _capture = _string_io.StringIO()\n");
  if (!after_capture.empty()) exec(after_capture);
  last_was_linked = which == Switch::kOn;
  if (which == Switch::kOn)
    run_linked_module();
  else
    import_built_module();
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
      Ref file = check(PySequence_GetItem(e, 0));
      Ref line = check(PySequence_GetItem(e, 1));
      Ref function = check(PySequence_GetItem(e, 2));
      outcome.traceback.push_back({text_of(file.get()).value_or(""),
                                   static_cast<int>(long_value(line)),
                                   text_of(function.get()).value_or("")});
    }
  }
  exec("del _type, _value, _tb, _entries\n");
  return outcome;
}

Ref module_attribute(const std::string& name) {
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "corvane");
  if (!module && last_was_linked && Module::instance().dict) {
    // A failed initialisation on 3 leaves no module for the importer; its
    // namespace is still ours.
    PyObject* value = PyDict_GetItemString(Module::instance().dict.get(), name.c_str());
    return Ref::borrow(value);
  }
  if (!module) return Ref();
  Ref value = Ref::steal(PyObject_GetAttrString(module, name.c_str()));
  if (!value) PyErr_Clear();
  return value;
}

std::vector<std::string> module_attribute_names() {
  std::vector<std::string> names;
  Ref listed = eval("sorted(vars(sys.modules['corvane']))");
  for (Py_ssize_t i = 0; listed && i < PyList_Size(listed.get()); ++i)
    names.push_back(text_of(PyList_GetItem(listed.get(), i)).value_or(""));
  return names;
}

}  // namespace corvane::testing
