// corvane FROM_1_DIR FROM_2_DIR TO_DIR
//
// Embeds the interpreter, hands it our argument vector as sys.argv (leaving
// sys.path as the interpreter made it) and runs the module with the is-main
// switch on, so that its initialisation performs the merge.  A pending
// exception afterwards is the failure: it is printed with the interpreter's
// standard report and the exit status is 1.
//
// The interpreter starts as the interpreter's own main program starts it for
// a script: the same standard library, found from the interpreter's location
// (never from ours), and the environment settings that only that main
// program reads.
#include <Python.h>

#include <cstdlib>
#include <cstring>

#include <string>

#include "host/module.h"

extern "C" void initcorvane();

namespace {

constexpr const char* kUsage = "usage: corvane FROM_1_DIR FROM_2_DIR TO_DIR";

// Saves the pending exception so that more interpreter work can run before
// it is reported.
struct PendingException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  static PendingException take() {
    PendingException e;
    PyErr_Fetch(&e.type, &e.value, &e.traceback);
    return e;
  }
  explicit operator bool() const { return type != nullptr; }
  bool is(PyObject* kind) const { return type && PyErr_GivenExceptionMatches(type, kind); }
  // Prints the interpreter's standard report on stderr.
  void print() {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
    PyErr_Print();
  }
};

// sys.stdout.flush(): every line the run printed reaches its reader before
// any report.  A stdout with no flush has nothing to flush.  Returns the
// flush's own failure, if any.
PendingException flush_stdout() {
  PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
  if (!out || out == Py_None) return {};
  PyObject* flush = PyObject_GetAttrString(out, "flush");
  if (!flush) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return PendingException::take();
  }
  PyObject* result = PyObject_CallObject(flush, nullptr);
  Py_XDECREF(result);
  Py_DECREF(flush);
  return PendingException::take();
}

// A setting of the environment, as the interpreter reads one: unset and
// empty are the same.
const char* setting(const char* name) {
  const char* value = getenv(name);
  return value && *value ? value : nullptr;
}

// What the interpreter's main program does for a script before it starts
// the interpreter, beyond what Py_Initialize reads for itself.
// PYTHONINSPECT does not apply: there is no prompt to stay at.
void apply_main_program_settings() {
  if (setting("PYTHONUNBUFFERED")) {
    setvbuf(stdin, nullptr, _IONBF, BUFSIZ);
    setvbuf(stdout, nullptr, _IONBF, BUFSIZ);
    setvbuf(stderr, nullptr, _IONBF, BUFSIZ);
  }
  if (setting("PYTHONNOUSERSITE")) Py_NoUserSiteDirectory = 1;
  if (const char* warnings = setting("PYTHONWARNINGS")) {
    std::string options = warnings;  // strtok writes into what it splits
    for (char* option = strtok(options.data(), ","); option; option = strtok(nullptr, ","))
      PySys_AddWarnOption(option);
  }
}

// The interpreter's own executable, as the program name: the interpreter
// finds its standard library from there, as that executable does (or from
// PYTHONHOME), and sys.executable names an interpreter.  Our own location
// is never searched.
char kInterpreter[] = CORVANE_PYTHON_EXECUTABLE;

// "corvane: stopped at entry 'x.xml'" when the run had reached an entry.
void print_stopping_entry() {
  const corvane::Module& m = corvane::Module::instance();
  if (!m.dict) return;
  PyObject* entry = PyDict_GetItemString(m.dict.get(), "xml_name");  // borrowed
  if (!entry) return;
  if (PyObject* shown = PyObject_Repr(entry)) {
    fprintf(stderr, "corvane: stopped at entry %s\n", PyString_AsString(shown));
    Py_DECREF(shown);
  }
  PyErr_Clear();
}

}  // namespace

int main(int argc, char** argv) {
  apply_main_program_settings();
  Py_SetProgramName(kInterpreter);
  Py_Initialize();
  PySys_SetArgvEx(argc, argv, 0);  // 0: sys.path is left alone

  initcorvane();
  PendingException failure = PendingException::take();
  PendingException flush_failure = flush_stdout();
  if (!failure && !flush_failure) return 0;

  if (failure) {
    int line = corvane::Module::instance().position.statement_line;
    bool short_argv = failure.is(PyExc_IndexError) && line >= 7 && line <= 9;
    failure.print();
    if (short_argv)
      fprintf(stderr, "%s\n", kUsage);
    else
      print_stopping_entry();
  }
  if (flush_failure) flush_failure.print();
  fflush(stderr);
  return 1;
}
