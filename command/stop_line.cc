#include "command/stop_line.h"

namespace corvane::command {

std::string stop_line(int statement_line, const ShownAttribute& shown, bool refusing) {
  std::string line = "corvane: stopped at ";
  if (std::optional<std::string> entry = entry_of(statement_line, shown))
    line += "entry " + *entry + ", ";
  line += "line " + std::to_string(statement_line);
  if (std::optional<std::string> text = doing(statement_line, shown, refusing)) line += ": " + *text;
  return line;
}

}  // namespace corvane::command
