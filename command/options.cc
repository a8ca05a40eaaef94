#include "command/options.h"

#include <cstring>

namespace corvane::command {

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  line.interpreter_argv.push_back(argv[0]);
  bool options_end = false;
  int operands = 0;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    bool is_option = !options_end && argument[0] == '-' && argument[1] != '\0';
    if (is_option && strcmp(argument, "--") == 0) {
      options_end = true;
    } else if (is_option && (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0)) {
      line.action = CommandLine::Action::kHelp;
      return line;
    } else if (is_option && strcmp(argument, "--version") == 0) {
      line.action = CommandLine::Action::kVersion;
      return line;
    } else if (is_option && (strcmp(argument, "-n") == 0 || strcmp(argument, "--dry-run") == 0)) {
      line.dry_run = true;
    } else if (is_option && strcmp(argument, "--splits") == 0) {
      line.splits = true;
    } else if (is_option) {
      line.action = CommandLine::Action::kRefuse;
      line.refusal = std::string("unknown option '") + argument + "'";
      return line;
    } else if (++operands > 3) {
      // Refused once every option is read: an option anywhere wins.
      if (line.refusal.empty()) line.refusal = std::string("extra operand '") + argument + "'";
    } else {
      line.interpreter_argv.push_back(argv[i]);
    }
  }
  if (!line.refusal.empty()) line.action = CommandLine::Action::kRefuse;
  return line;
}

}  // namespace corvane::command
