#include "command/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvane::command {
namespace {

// A number from 0 to 1 written in decimal ("0.5", ".5", "1", "5e-1"), the
// whole text, or nothing.
std::optional<double> fraction(const char* text) {
  if (!*text || !strchr("0123456789.", *text)) return std::nullopt;
  for (const char* c = text; *c; ++c)
    if (!strchr("0123456789.eE+-", *c)) return std::nullopt;  // no "inf", "nan" or hex
  char* end;
  errno = 0;
  double value = strtod(text, &end);
  if (*end != '\0' || errno == ERANGE || !(value >= 0 && value <= 1)) return std::nullopt;
  return value;
}

}  // namespace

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
    } else if (is(argument, "--drop-repeats") || strncmp(argument, "--drop-repeats=", 15) == 0) {
      line.drop_repeats = true;
      line.repeat_iou.reset();
      if (argument[14] == '=') {
        std::optional<double> iou = fraction(argument + 15);
        if (iou)
          line.repeat_iou = iou;
        else
          decide(Action::kRefuse, std::string("option '--drop-repeats' needs an IOU from 0 to 1, not '") +
                                      (argument + 15) + "'");
      }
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
