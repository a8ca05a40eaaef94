// The command's last line after a failed run: where the run stopped and what
// that step was doing with which files, from the module's own attributes
// and the table of steps (merge/steps.h).
#pragma once

#include <string>

#include "merge/steps.h"

namespace corvane::command {

// "corvane: stopped at entry 'x.xml', line 41: parsing 'a/Annotations/x.xml'"
// for a step that handles an entry; "corvane: stopped at line 26: listing
// 'a/Annotations'" for one before the passes or between entries.  A step
// whose files cannot be shown is named by its line alone.
// `refusing`: the step was the refusal before the line's own operation.
std::string stop_line(int statement_line, const ShownAttribute& shown, bool refusing = false);

}  // namespace corvane::command
