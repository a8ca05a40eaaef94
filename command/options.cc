#include "command/options.h"

#include <cstring>

namespace corvane::command {

CommandLine parse_command_line(int argc, char** argv) {
  using Action = CommandLine::Action;
  CommandLine line;
  line.interpreter_argv.push_back(argv[0]);
  bool options_end = false;
  bool help = false;
  int operands = 0;
  // The first argument that decides when --help does not: --version or a
  // refusal, with its text.
  std::optional<std::pair<Action, std::string>> decided;
  auto decide = [&decided](Action action, std::string refusal = "") {
    if (!decided) decided.emplace(action, std::move(refusal));
  };
  std::string extra_operand;
  auto is = [](const char* argument, const char* name) { return strcmp(argument, name) == 0; };
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    bool is_option = !options_end && argument[0] == '-' && argument[1] != '\0';
    if (!is_option) {
      if (++operands <= 3)
        line.interpreter_argv.push_back(argv[i]);
      else if (extra_operand.empty())
        extra_operand = std::string("extra operand '") + argument + "'";
    } else if (is(argument, "--")) {
      options_end = true;
    } else if (is(argument, "-h") || is(argument, "--help")) {
      help = true;
    } else if (is(argument, "--version")) {
      decide(Action::kVersion);
    } else if (is(argument, "-n") || is(argument, "--dry-run")) {
      line.dry_run = true;
    } else if (is(argument, "--progress")) {
      line.progress = CommandLine::Progress::kAlways;
    } else if (is(argument, "-q") || is(argument, "--quiet")) {
      line.progress = CommandLine::Progress::kNever;
    } else if (is(argument, "--report") || strncmp(argument, "--report=", 9) == 0) {
      const char* file = argument[8] == '=' ? argument + 9 : i + 1 < argc ? argv[++i] : nullptr;
      if (file && *file)
        line.report_file = file;
      else
        decide(Action::kRefuse, "option '--report' needs a file name");
    } else if (is(argument, "--splits")) {
      line.splits = true;
    } else if (is(argument, "-k") || is(argument, "--keep-going")) {
      line.keep_going = true;
    } else {
      decide(Action::kRefuse, std::string("unknown option '") + argument + "'");
    }
  }
  if (help) {
    line.action = Action::kHelp;
  } else if (decided) {
    line.action = decided->first;
    line.refusal = decided->second;
  } else if (!extra_operand.empty()) {
    line.action = Action::kRefuse;
    line.refusal = extra_operand;
  }
  return line;
}

}  // namespace corvane::command
