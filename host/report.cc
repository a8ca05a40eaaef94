// The report goes through the interpreter's own traceback module, whose
// linecache holds a file's lines once seeded with them and never looks the
// file up again while its entry carries no modification time.  The
// interpreter's C printer, which the default sys.excepthook uses, would
// open the file instead.  What the two printers do differently besides is
// done here as the C printer does it: the entries it leaves out under
// sys.tracebacklimit, and the exception line, which it prints itself.
#include "host/report.h"

#include <Python.h>

#include <cstring>

#include "host/ops.h"
#include "host/exception.h"
#include "host/ref.h"
#include "host/strings.h"

namespace corvane {
namespace {

// The C printer's default and its reading of sys.tracebacklimit.
constexpr long kDefaultTracebackLimit = 1000;

// The pending exception, normalised and owned.
FetchedException fetch_normalized() {
  FetchedException e = FetchedException::fetch();
  e.normalize();
  return e;
}

// linecache.cache[file_name] = (size, None, lines, file_name), in the
// linecache the traceback module itself uses.
void seed_source_lines(const Ref& traceback_module, const char* file_name,
                       const std::vector<std::string>& source_lines) {
  Ref lines = check(PyList_New(0));
  Py_ssize_t size = 0;
  for (const std::string& text : source_lines) {
    std::string line = text + "\n";
    Ref item = str_from(line);
    check_status(PyList_Append(lines.get(), item.get()));
    size += static_cast<Py_ssize_t>(line.size());
  }
  Ref name = str_from(file_name);
  Ref entry = check(Py_BuildValue("(nOOO)", size, Py_None, lines.get(), name.get()));
  Ref cache = check(PyObject_GetAttrString(traceback_module.get(), "linecache"));
  cache = check(PyObject_GetAttrString(cache.get(), "cache"));
  check_status(PyObject_SetItem(cache.get(), name.get(), entry.get()));
}

#if PY_MAJOR_VERSION < 3
PyObject* next_entry(PyObject* traceback) {
  return reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(traceback)->tb_next);
}

// The entries the C printer shows, the last `limit` of them, and their
// count; nullptr when it shows none.
PyObject* shown_entries(PyObject* traceback, long* count) {
  long limit = kDefaultTracebackLimit;
  PyObject* setting = PySys_GetObject(const_cast<char*>("tracebacklimit"));  // borrowed
  if (setting && PyInt_Check(setting)) limit = PyInt_AsLong(setting);
  if (limit <= 0) return nullptr;
  long depth = 0;
  for (PyObject* entry = traceback; entry; entry = next_entry(entry)) ++depth;
  for (; depth > limit; --depth) traceback = next_entry(traceback);
  *count = depth;
  return traceback;
}

// The interpreter's own sys.excepthook: sys.__excepthook__, the builtin
// function "excepthook" of the module sys, which no Python code can make.
bool is_the_interpreters_hook(PyObject* hook) {
  if (!hook || hook != PySys_GetObject(const_cast<char*>("__excepthook__")) ||
      !PyCFunction_Check(hook))
    return false;
  auto* function = reinterpret_cast<PyCFunctionObject*>(hook);
  return std::strcmp(function->m_ml->ml_name, "excepthook") == 0 && function->m_module &&
         PyString_Check(function->m_module) &&
         std::strcmp(PyString_AS_STRING(function->m_module), "sys") == 0;
}

#endif

}  // namespace

#if PY_MAJOR_VERSION < 3
void report_exception(const char* file_name, const std::vector<std::string>& source_lines) {
  if (!PyErr_Occurred()) return;
  // SystemExit ends the process as it ends a script.
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) return PyErr_Print();
  PyObject* stderr_file = PySys_GetObject(const_cast<char*>("stderr"));  // borrowed
  if (!is_the_interpreters_hook(PySys_GetObject(const_cast<char*>("excepthook"))) ||
      !stderr_file || stderr_file == Py_None)
    return PyErr_Print();
  Ref err = Ref::borrow(stderr_file);  // held while our code runs

  FetchedException e = fetch_normalized();
  Ref traceback_module;
  try {
    if (e.traceback() && !PyTraceBack_Check(e.traceback())) throw HostError();
    traceback_module = check(PyImport_ImportModule("traceback"));
    seed_source_lines(traceback_module, file_name, source_lines);
  } catch (const HostError&) {
    PyErr_Clear();
    e.restore();
    return PyErr_Print();
  }
  // As the interpreter's PyErr_PrintEx does before it calls the hook.
  PySys_SetObject(const_cast<char*>("last_type"), e.type());
  PySys_SetObject(const_cast<char*>("last_value"), e.value());
  PySys_SetObject(const_cast<char*>("last_traceback"), e.traceback() ? e.traceback() : Py_None);

  // What the C printer does first: end a pending soft-spaced line on stdout.
  if (Py_FlushLine()) PyErr_Clear();
  fflush(stdout);
  long count = 0;
  PyObject* entries = e.traceback() ? shown_entries(e.traceback(), &count) : nullptr;
  if (entries) {
    Ref limit = Ref::steal(PyInt_FromLong(count));
    Ref printed;
    if (limit && PyFile_WriteString("Traceback (most recent call last):\n", err.get()) == 0)
      printed = Ref::steal(PyObject_CallMethod(traceback_module.get(),
                                               const_cast<char*>("print_tb"),
                                               const_cast<char*>("OOO"), entries, limit.get(),
                                               err.get()));
    if (!printed) {
      PyErr_Clear();  // as the C printer: nothing more once the traceback fails
      return;
    }
  }
  // The exception line, by the interpreter's own printer.
  PyErr_Display(e.type(), e.value(), nullptr);
}

#else
// 3's own printer reports as for a script: the exceptions the last one was
// raised while handling, sys.tracebacklimit, a sys.excepthook of the user's,
// SystemExit.  The seeded lines show where that printer reads lines through
// linecache (3.13); before, it reads files only, and the entry shows none.
void report_exception(const char* file_name, const std::vector<std::string>& source_lines) {
  if (!PyErr_Occurred()) return;
  FetchedException e = fetch_normalized();
  try {
    seed_source_lines(check(PyImport_ImportModule("traceback")), file_name, source_lines);
  } catch (const HostError&) {
    PyErr_Clear();
  }
  e.restore();
  PyErr_Print();
}
#endif

std::string exception_line(PyObject* type, PyObject* value) {
  std::string line;
  if (PyExceptionClass_Check(type)) {
    const char* class_name = PyExceptionClass_Name(type);
    if (const char* dot = class_name ? std::strrchr(class_name, '.') : nullptr)
      class_name = dot + 1;
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    std::optional<std::string> module_name = text_of(module.get());
    if (!module) {
      line = "<unknown>";
    } else if (module_name && *module_name != builtin_exceptions_module()) {
      line = *module_name + ".";
    }
    line += class_name ? class_name : "<unknown>";
  } else if (Ref text = Ref::steal(PyObject_Str(type))) {
    line = text_of(text.get()).value_or("");
  }
  if (value && value != Py_None) {
    Ref text = Ref::steal(PyObject_Str(value));
    std::optional<std::string> shown_value = text_of(text.get());
    if (shown_value && !shown_value->empty()) line += ": " + *shown_value;
  }
  PyErr_Clear();
  return line;
}


}  // namespace corvane
