// The interpreter's standard report of an exception, with the source lines
// of one file given rather than read.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// Reports the pending exception on sys.stderr as the interpreter's main
// program reports an exception that ends a script, and clears it.  The
// entries whose file is `file_name` show their line from `source_lines`
// (element N-1 for line N), and no file is opened for them; every other
// entry, the traceback limit and the exception line are as the
// interpreter's own printer gives them.  A sys.excepthook the user set
// takes over, as does the interpreter's own handling of SystemExit; when
// the report cannot be made so, the interpreter's own printer makes it.
void report_exception(const char* file_name, const std::vector<std::string>& source_lines);

}  // namespace corvane
