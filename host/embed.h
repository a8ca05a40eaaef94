// Starting the interpreter inside the command, as the interpreter's own main
// program starts it for a script.
#pragma once

#include <vector>

namespace corvane {

// Starts the interpreter whose executable is `interpreter` (it finds its
// standard library from there, or from PYTHONHOME, as that executable does;
// our own location is never searched) with sys.argv made from `argv`, and
// with the environment settings that interpreter's main program honours.
// sys.path is left as the interpreter makes it: neither our directory nor
// the current one is put in front.  Ends the process, as the interpreter's
// main program does, when the interpreter cannot start.
void start_interpreter(const char* interpreter, const std::vector<char*>& argv);

// The running interpreter's version, "2.7.18" or "3.11.2": the version text
// up to its build details.
const char* interpreter_version();

// Finalises the interpreter, as its main program does at the end: exit
// functions, the streams flushed.  False when a flush failed (reported as
// the interpreter reports it), for which python3 exits 120; 2.7's
// finalisation has no failure.
bool finish_interpreter();

// The module's initialisation, as the command runs it (is-main switch on):
// on failure the exception is pending.
void run_module_as_main();

}  // namespace corvane
