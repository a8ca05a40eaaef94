#include "host/embed.h"

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/module.h"

#if PY_MAJOR_VERSION < 3
extern "C" void initcorvane();
#else
extern "C" PyObject* PyInit_corvane();
#endif

namespace corvane {
namespace {

#if PY_MAJOR_VERSION < 3
// A setting of the environment, as the interpreter reads one: unset and
// empty are the same.
const char* setting(const char* name) {
  const char* value = getenv(name);
  return value && *value ? value : nullptr;
}

// What python2.7's main program does for a script before it starts the
// interpreter, beyond what Py_Initialize reads for itself.  PYTHONINSPECT
// does not apply: there is no prompt to stay at.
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
#endif

}  // namespace

#if PY_MAJOR_VERSION < 3
void start_interpreter(const char* interpreter, const std::vector<char*>& argv) {
  apply_main_program_settings();
  // The interpreter keeps the program name for as long as it runs.
  static std::string program_name;
  program_name = interpreter;
  Py_SetProgramName(program_name.data());
  Py_Initialize();
  PySys_SetArgvEx(static_cast<int>(argv.size()), const_cast<char**>(argv.data()),
                  0);  // 0: sys.path is left alone
}

void run_module_as_main() { initcorvane(); }

bool finish_interpreter() {
  Py_Finalize();
  return true;
}
#else
void start_interpreter(const char* interpreter, const std::vector<char*>& argv) {
  // The configuration python3's main program starts from: it reads every
  // environment setting python3 honours (PYTHONUNBUFFERED, PYTHONNOUSERSITE,
  // PYTHONWARNINGS, PYTHONSAFEPATH, PYTHONHOME...) and coerces the locale as
  // python3 does.  Only Py_RunMain would put a directory in front of
  // sys.path, so none is, whatever PYTHONSAFEPATH says; PYTHONINSPECT has
  // no prompt to stay at.
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;  // the roots are sys.argv as given, never options
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, interpreter);
  if (!PyStatus_Exception(status))
    status = PyConfig_SetBytesArgv(&config, static_cast<Py_ssize_t>(argv.size()),
                                   const_cast<char* const*>(argv.data()));
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

bool finish_interpreter() {
  // What the run left is the module table's alone, as a script's namespace
  // is: finalisation then clears it in the order it clears a script's.
  Module::instance() = Module();
  return Py_FinalizeEx() == 0;
}

void run_module_as_main() {
  // The importer would take this reference; the module stays held by us.
  Ref module = Ref::steal(PyInit_corvane());
}
#endif

const char* interpreter_version() {
  static std::string version = [] {
    std::string text = Py_GetVersion();
    return text.substr(0, text.find(' '));
  }();
  return version.c_str();
}

}  // namespace corvane
