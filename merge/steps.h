// The module body's steps, one row per statement line: what the line says,
// what the step does with which files, and whether it handles the entry
// bound as xml_name.  The run's stop line, the dry run's problem lines, the
// traceback's source lines and the tests all read this one table; adding a
// step to the body means adding its row here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct Step {
  int line;
  // The statement as the body would be written in Python, for the
  // traceback's source line; empty for a line that holds no statement.
  const char* statement;
  // What the step does, each "%" standing for the next module attribute
  // of `files`, shown by its repr.
  const char* doing;
  std::vector<const char*> files;
  bool of_entry;    // handles the entry bound as xml_name
  bool reads_root;  // reads a root from sys.argv: an IndexError there is a missing root
};

// Every step, in statement-line order.
const std::vector<Step>& steps();

// The row of `line`, or nullptr.
const Step* step_at(int line);

// How a module attribute is shown (its repr), or nothing when it is not
// bound or cannot be shown.
using ShownAttribute = std::function<std::optional<std::string>(const char* name)>;

// "parsing 'a/Annotations/x.xml'": what the step at `line` was doing, in the
// module's own values; nothing when there is no such step or one of its
// files cannot be shown.  Line 1 after sys is bound is the closing binding.
// `refusing`: the step was the refusal made before the line's operation,
// where that says what was refused.
std::optional<std::string> doing(int line, const ShownAttribute& shown, bool refusing = false);

// The body's source as the traceback shows it: element N-1 is the
// statement of line N, empty where there is none.
std::vector<std::string> statement_texts();

}  // namespace corvane
