// Module initialisation: the one entry point, `initcorvane` (2.7) or
// `PyInit_corvane` (3).
//
// The whole module body runs inside this call: start-up, the four imports,
// the main-module gate and, when it passes, the merge run.  Every failure,
// of start-up or of the run, ends in `report_failure`, which leaves the
// interpreter's own exception pending with one traceback entry
// "init corvane" at the failing statement line added in front of the
// entries the failing operation left.  The 2.7 importer looks only at the
// pending exception afterwards; the 3 importer takes the module returned, or
// NULL with the exception pending.  What differs between the two C APIs at
// this boundary (module creation, the builtins module, the version text,
// the code object and frame of the entry, the entry point's name) is in the
// few `#if PY_MAJOR_VERSION` blocks below and nowhere else.
//
// This file is compiled twice: with CORVANE_IS_MAIN 0 for the extension
// module, and 1 for the command, where the module calls itself "__main__"
// and so passes the gate.
#include <Python.h>
#include <frameobject.h>

#include <cstring>
#include <string>

#include "host/exception.h"
#include "host/module.h"
#include "host/ops.h"
#include "host/strings.h"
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

#if PY_MAJOR_VERSION < 3
// The version texts compared: the first three characters of each, "2.7".
bool same_version(char (&built_for)[16], char (&running)[16]) {
  built_for[3] = running[3] = '\0';
  return built_for[0] == running[0] && built_for[2] == running[2];
}

Ref create_module() {
  // Borrowed: the module table owns it.
  PyObject* module =
      Py_InitModule4(kModuleName, no_functions, nullptr, nullptr, PYTHON_API_VERSION);
  if (!module) throw HostError();
  return Ref::borrow(module);
}
#else
// The version texts compared: major and minor in full ("3.9" is not "3.10"),
// the running one cut after its minor number.
bool same_version(char (&built_for)[16], char (&running)[16]) {
  size_t length = std::strspn(running, "0123456789");
  if (running[length] == '.') length += 1 + std::strspn(running + length + 1, "0123456789");
  running[length] = '\0';
  return std::strcmp(built_for, running) == 0;
}

PyModuleDef definition = {PyModuleDef_HEAD_INIT, kModuleName, nullptr, -1, no_functions,
                          nullptr, nullptr, nullptr, nullptr};

// The command's module goes into the module table as soon as it exists, as
// 2.7's Py_InitModule4 puts it there (an import's, the importer enters once
// it succeeds): finalisation then clears its namespace as a script's.
Ref create_module() {
  Ref module = check(PyModule_Create2(&definition, PYTHON_API_VERSION));
  if (CORVANE_IS_MAIN)
    check_status(PyDict_SetItemString(PyImport_GetModuleDict(), kModuleName, module.get()));
  return module;
}
#endif

// Warns when the running interpreter is not the version we were built for.
// Only a warning: a filter that turns it into an error stops the import.
void check_version() {
  char built_for[16] = {};
  char running[16] = {};
  PyOS_snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  PyOS_snprintf(running, sizeof running, "%s", Py_GetVersion());
  if (same_version(built_for, running)) return;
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
  m.empty_bytes = check(PyBytes_FromStringAndSize("", 0));
  m.module = create_module();
  m.dict = borrowed_or_throw(PyModule_GetDict(m.module.get()));
  m.builtins = builtins_module();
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
  ExceptionSetAside aside;  // for the lookup
  bool wanted = false;
  if (Ref setting = Ref::steal(PyObject_GetAttrString(m.runtime.get(), "cline_in_traceback"))) {
    wanted = setting.get() == Py_True ||
             (setting.get() != Py_False && PyObject_Not(setting.get()) == 0);
  } else {
    PyErr_Clear();
    PyObject_SetAttrString(m.runtime.get(), "cline_in_traceback", Py_False);
  }
  return wanted;
}

#if PY_MAJOR_VERSION < 3
// A code object with no arguments and no variables, named for the entry,
// whose first line is the statement line.
Ref entry_code(const Module& m, const Ref& file_name, const Ref& function_name, int line) {
  if (!m.empty_tuple || !m.empty_bytes) return Ref();
  PyObject* t = m.empty_tuple.get();
  return Ref::steal(reinterpret_cast<PyObject*>(
      PyCode_New(0, 0, 0, 0, m.empty_bytes.get(), t, t, t, t, t, file_name.get(),
                 function_name.get(), line, m.empty_bytes.get())));
}

void set_frame_line(PyObject* frame, int line) {
  reinterpret_cast<PyFrameObject*>(frame)->f_lineno = line;
}
#else
Ref entry_code(const Module&, const Ref& file_name, const Ref& function_name, int line) {
  return Ref::steal(reinterpret_cast<PyObject*>(
      PyCode_NewEmpty(PyUnicode_AsUTF8(file_name.get()), PyUnicode_AsUTF8(function_name.get()),
                      line)));
}

void set_frame_line([[maybe_unused]] PyObject* frame, [[maybe_unused]] int line) {
#if PY_VERSION_HEX < 0x030B0000
  reinterpret_cast<PyFrameObject*>(frame)->f_lineno = line;
#endif
  // From 3.11 on, a frame that has run nothing is at its code's first line.
}
#endif

// Adds the entry "init corvane" at the failing statement line to the
// pending exception's traceback.  When the code object or frame cannot be
// made, the report goes on without it and the pending exception is kept.
void add_traceback_entry(const Module& m) {
  const Position& at = m.position;
  bool suffix = at.build_line != 0 && line_suffix_wanted(m);

  Ref frame;
  {
    ExceptionSetAside aside;  // while the entry is made
    Ref function_name;
    Ref file_name;
    Ref code;
    try {
      function_name = suffix ? str_from(std::string(kFunctionName) + " (" + at.build_file + ":" +
                                        std::to_string(at.build_line) + ")")
                             : str_from(kFunctionName);
      file_name = str_from(kSourceFileName);
    } catch (const HostError&) {
    }
    if (function_name && file_name)
      code = entry_code(m, file_name, function_name, at.statement_line);
    if (code) {
      frame = Ref::steal(reinterpret_cast<PyObject*>(
          PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                      m.dict.get(), nullptr)));
    }
  }
  if (!frame) return;
  set_frame_line(frame.get(), at.statement_line);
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

void initialise() {
  Module& m = Module::instance();
  // Nothing of an earlier call counts for this one, but what the command
  // asked of it.
  RunOptions options = m.options;
  m = Module();
  m.options = options;
  try {
    start_up(m);
    RunEffects run;
    if (GoingOn* keep_going = m.options.keep_going) {
      BodyNotes no_notes;
      run_module_body(m, run, *keep_going, no_notes);
    } else {
      run_module_body(m, run);
    }
  } catch (const HostError&) {
    report_failure(m);
  }
}

}  // namespace corvane

#if PY_MAJOR_VERSION < 3
extern "C" __attribute__((visibility("default"))) void initcorvane() {
  corvane::initialise();
}
#else
// The module, a new reference for the importer; NULL with the exception
// pending on failure.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_corvane() {
  corvane::initialise();
  if (PyErr_Occurred()) return nullptr;
  return corvane::Ref::borrow(corvane::Module::instance().module.get()).release();
}
#endif
