// Where the body stopped, worked out once for the run's failure, a dry run's
// problem and an interrupt: the step's line, the entry it was handling and
// what it was doing with which files, from the module's own attributes and
// the table of steps (merge/steps.h); and the texts that name it.
#pragma once

#include <optional>
#include <string>

#include "host/module.h"
#include "merge/steps.h"
#include "observe/account.h"

namespace corvane::command {

struct Stop {
  int line = 0;
  // The entry, shown by its repr, for a step that handles one.
  std::optional<std::string> entry;
  // "parsing 'a/Annotations/x.xml'"; nothing when a file cannot be shown.
  std::optional<std::string> doing;
};

// The stop at <statement_line>, each attribute as <shown> shows it;
// <refusing>: at the refusal made before the line's own operation.
Stop stop_at(int statement_line, const ShownAttribute& shown, bool refusing = false);
// The stop at the module's position.
Stop stop_at(const Module& m);

// "entry 'x.xml', line 41", or "line 26" for a step that handles no entry.
std::string stop_place(const Stop& stop);

// "corvane: stopped at entry 'x.xml', line 41: parsing 'a/Annotations/x.xml'"
// for a step that handles an entry; "corvane: stopped at line 26: listing
// 'a/Annotations'" for one before the passes or between entries.  A step
// whose files cannot be shown is named by its line alone.
std::string stop_line(const Stop& stop);

// "line 41: entry 'x.xml': parsing 'a/Annotations/x.xml'": a dry run's
// problem line, before its exception.
std::string problem_place(const Stop& stop);

// The account's record of the stop: the entry as its bytes, and the
// exception line given.
observe::StepFailure step_failure(const Module& m, const Stop& stop, std::string exception);

}  // namespace corvane::command
