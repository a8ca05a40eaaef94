// The interpreter embedded in the test program, and ways to run the module's
// initialisation in it under controlled conditions.
#pragma once

#include <string>
#include <vector>

#include "host/ref.h"

namespace corvane::testing {

// Runs Python statements in the shared scratch namespace `__main__` (where
// `_builtins` is the builtins module, __builtin__ or builtins); fails
// the test (with the report printed) when they raise.
void exec(const std::string& code);
// Evaluates a Python expression in the same namespace.
Ref eval(const std::string& expression);
std::string eval_string(const std::string& expression);
// Binds a byte string in the scratch namespace, for passing paths to exec().
void set_global(const std::string& name, const std::string& value);
void set_argv(const std::vector<std::string>& argv);

// Which initialisation to run: the extension module as built (is-main switch
// off), or the one linked into this program with the switch on, as the
// command runs it.
enum class Switch { kOff, kOn };

struct TracebackEntry {
  std::string file;
  int line = 0;
  std::string function;
};

struct InitOutcome {
  bool failed = false;
  std::string exception;  // type name, e.g. "IndexError"
  std::string message;    // str() of the exception value
  std::vector<TracebackEntry> traceback;
  std::string printed;    // what went to sys.stdout during the call

  // The module's own entry (file "<corvane>"), or a line of -1 when absent.
  TracebackEntry module_entry() const;
};

// Calls initcorvane once, by default with no `corvane` in sys.modules, and sys.stdout
// captured.  The exception, if any, is taken and described; the module's
// attributes are left as the call left them (see `module_attribute`).
// `after_capture` runs once sys.stdout is captured, to replace or break it.
InitOutcome run_init(Switch which, bool fresh_module = true,
                     const std::string& after_capture = "");

// The module's attribute of that name, or an empty Ref (and no error).
Ref module_attribute(const std::string& name);
std::vector<std::string> module_attribute_names();

}  // namespace corvane::testing
