#include "command/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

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

// OLD=NEW split at the first '=', or why it is not one.
std::optional<std::string> split_rename(const std::string& text,
                                        std::pair<std::string, std::string>* rename) {
  size_t equals = text.find('=');
  if (equals == std::string::npos) return "no '=' in '" + text + "'";
  rename->first = text.substr(0, equals);
  rename->second = text.substr(equals + 1);
  if (rename->first.empty()) return "empty OLD in '" + text + "'";
  if (rename->second.empty()) return "empty NEW in '" + text + "'";
  return std::nullopt;
}

// The renames of a --classes FILE, or why it is refused.
std::optional<std::string> read_classes_file(const std::string& file,
                                             std::vector<std::pair<std::string, std::string>>* renames) {
  std::string bytes;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  char block[65536];
  while (!error) {
    ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    bytes.append(block, static_cast<size_t>(got));
  }
  if (fd >= 0) close(fd);
  if (error) return "cannot read classes file '" + file + "': " + strerror(error);
  std::istringstream text(bytes);
  std::string line;
  for (int number = 1; std::getline(text, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    std::pair<std::string, std::string> rename;
    if (std::optional<std::string> wrong = split_rename(line, &rename))
      return "classes file '" + file + "' line " + std::to_string(number) + ": " + *wrong;
    renames->push_back(std::move(rename));
  }
  return std::nullopt;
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
    } else if (is(argument, "--rename-class") || strncmp(argument, "--rename-class=", 15) == 0) {
      const char* text = argument[14] == '=' ? argument + 15 : i + 1 < argc ? argv[++i] : nullptr;
      std::pair<std::string, std::string> rename;
      std::optional<std::string> wrong =
          text ? split_rename(text, &rename) : std::optional<std::string>("no OLD=NEW");
      if (wrong)
        decide(Action::kRefuse, "option '--rename-class' needs OLD=NEW: " + *wrong);
      else
        line.renames.push_back(std::move(rename));
    } else if (is(argument, "--classes") || strncmp(argument, "--classes=", 10) == 0) {
      const char* file = argument[9] == '=' ? argument + 10 : i + 1 < argc ? argv[++i] : nullptr;
      if (!file || !*file)
        decide(Action::kRefuse, "option '--classes' needs a file name");
      else if (std::optional<std::string> wrong = read_classes_file(file, &line.renames))
        decide(Action::kRefuse, *wrong);
    } else if (is(argument, "--splits")) {
      line.splits = true;
    } else if (is(argument, "-k") || is(argument, "--keep-going")) {
      line.keep_going = true;
    } else {
      decide(Action::kRefuse, std::string("unknown option '") + argument + "'");
    }
  }
  // One OLD, one NEW: the same rename given twice is one.
  std::map<std::string, std::string> to_of;
  std::vector<std::pair<std::string, std::string>> renames;
  for (auto& rename : line.renames) {
    auto [known, added] = to_of.emplace(rename.first, rename.second);
    if (added)
      renames.push_back(std::move(rename));
    else if (known->second != rename.second)
      decide(Action::kRefuse, "class '" + rename.first + "' renamed both to '" + known->second +
                                  "' and to '" + rename.second + "'");
  }
  line.renames = std::move(renames);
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
