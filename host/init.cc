// Module initialisation: the one entry point `initcorvane`.
//
// The whole module body runs inside this call: start-up, the four imports,
// the main-module gate and, when it passes, the merge run.  Every failure,
// of start-up or of the run, ends in `report_failure`, which leaves the
// interpreter's own exception pending with one traceback entry
// "init corvane" at the failing statement line added in front of the
// entries the failing operation left.  The 2.7 importer looks only at the
// pending exception afterwards.
//
// This file is compiled twice: with CORVANE_IS_MAIN 0 for the extension
// module, and 1 for the command, where the module calls itself "__main__"
// and so passes the gate.
#include <Python.h>
#include <frameobject.h>

#include "host/module.h"
#include "host/ops.h"
#include "merge/body.h"

#ifndef CORVANE_IS_MAIN
#define CORVANE_IS_MAIN 0
#endif

namespace corvane {
namespace {

constexpr const char* kModuleName = "corvane";
constexpr const char* kRuntimeModuleName = "_corvane_runtime";
constexpr const char* kFunctionName = "init corvane";

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

// Warns when the running interpreter is not the 2.7 we were built for.
// Only a warning: a filter that turns it into an error stops the import.
void check_version() {
  char built_for[4] = {};
  char running[4] = {};
  PyOS_snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  PyOS_snprintf(running, sizeof running, "%s", Py_GetVersion());
  if (built_for[0] == running[0] && built_for[2] == running[2]) return;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                built_for, kModuleName, running);
  check_status(PyErr_WarnEx(nullptr, message, 1));
}

Ref borrowed_or_throw(PyObject* borrowed) {
  if (!borrowed) throw HostError();
  return Ref::borrow(borrowed);
}

// Start-up before the first import: the module, its namespace, the builtins
// and runtime-support modules, __builtins__, the names, the is-main switch.
void start_up(Module& m) {
  m.at(1);
  check_version();
  m.empty_tuple = check(PyTuple_New(0));
  m.empty_bytes = check(PyString_FromStringAndSize("", 0));
  m.module = borrowed_or_throw(
      Py_InitModule4(kModuleName, no_functions, nullptr, nullptr, PYTHON_API_VERSION));
  m.dict = borrowed_or_throw(PyModule_GetDict(m.module.get()));
  m.builtins = borrowed_or_throw(PyImport_AddModule("__builtin__"));
  m.runtime = borrowed_or_throw(PyImport_AddModule(kRuntimeModuleName));
  check_status(PyObject_SetAttrString(m.module.get(), "__builtins__", m.builtins.get()));
  m.names.create();
  if (CORVANE_IS_MAIN)
    check_status(PyObject_SetAttr(m.module.get(), m.names.dunder_name.get(),
                                  m.names.dunder_main.get()));
}

// Whether the traceback entry's name carries the "(file:line)" suffix of our
// own source: only when cline_in_traceback on the runtime-support module is
// true.  The first report finds it absent and leaves it False.
bool line_suffix_wanted(const Module& m) {
  if (!m.runtime) return true;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  // set aside for the lookup
  bool wanted = false;
  if (Ref setting = Ref::steal(PyObject_GetAttrString(m.runtime.get(), "cline_in_traceback"))) {
    wanted = setting.get() == Py_True ||
             (setting.get() != Py_False && PyObject_Not(setting.get()) == 0);
  } else {
    PyErr_Clear();
    PyObject_SetAttrString(m.runtime.get(), "cline_in_traceback", Py_False);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return wanted;
}

// Adds the entry "init corvane" at the failing statement line to the
// pending exception's traceback.  When the code object or frame cannot be
// made, the report goes on without it and the pending exception is kept.
void add_traceback_entry(const Module& m) {
  const Position& at = m.position;
  bool suffix = at.build_line != 0 && line_suffix_wanted(m);

  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Ref function_name = Ref::steal(
      suffix ? PyString_FromFormat("%s (%s:%d)", kFunctionName, at.build_file, at.build_line)
             : PyString_FromString(kFunctionName));
  Ref file_name = Ref::steal(PyString_FromString(kSourceFileName));
  Ref code, frame;
  if (function_name && file_name && m.empty_tuple && m.empty_bytes) {
    PyObject* t = m.empty_tuple.get();
    code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_New(
        0, 0, 0, 0, m.empty_bytes.get(), t, t, t, t, t, file_name.get(),
        function_name.get(), at.statement_line, m.empty_bytes.get())));
  }
  if (code) {
    frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                    m.dict.get(), nullptr)));
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (!frame) return;
  reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = at.statement_line;
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// The one failure report.  The exception the failing step left stays as it
// is; a failure that left none becomes ImportError "init corvane".
void report_failure(Module& m) {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init corvane");
  if (!m.module) return;
  if (m.dict) add_traceback_entry(m);
  m.module = Ref();  // the host's module table keeps what it keeps
}

}  // namespace
}  // namespace corvane

extern "C" __attribute__((visibility("default"))) void initcorvane() {
  corvane::Module& m = corvane::Module::instance();
  m = corvane::Module();  // nothing of an earlier call counts for this one
  try {
    corvane::start_up(m);
    corvane::RunEffects run;
    corvane::run_module_body(m, run);
  } catch (const corvane::HostError&) {
    corvane::report_failure(m);
  }
}
