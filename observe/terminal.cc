#include "observe/terminal.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace corvane::command::observe {
namespace {

// Best effort: a terminal that fails a write loses a drawing, nothing else.
void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t wrote = write(STDERR_FILENO, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    text.remove_prefix(static_cast<size_t>(wrote));
  }
}

bool same_terminal(int first, int second) {
  struct stat a, b;
  return isatty(first) && isatty(second) && fstat(first, &a) == 0 && fstat(second, &b) == 0 &&
         a.st_rdev == b.st_rdev;
}

}  // namespace

Account::Settings terminal_settings(CommandLine::Progress progress) {
  Account::Settings settings;
  bool on_terminal = isatty(STDERR_FILENO);
  settings.progress = progress == CommandLine::Progress::kAlways ||
                      (progress == CommandLine::Progress::kOnTerminal && on_terminal);
  struct winsize size;
  if (on_terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) settings.width = size.ws_col;
  settings.terminal = write_to_stderr;
  settings.stdout_on_terminal = same_terminal(STDOUT_FILENO, STDERR_FILENO);
  return settings;
}

std::unique_ptr<Account> open_account(const CommandLine& line, std::string* refusal) {
  std::unique_ptr<ReportFile> report;
  if (line.report_file) {
    const std::string& file = *line.report_file;
    std::vector<std::string> roots(line.interpreter_argv.begin() + 1, line.interpreter_argv.end());
    if (std::optional<std::string> refused = refuse_report_place(file, roots, line.splits)) {
      *refusal = *refused;
      return nullptr;
    }
    std::string error;
    report = std::make_unique<ReportFile>(file, monotonic_seconds, &error);
    if (!report->is_open()) {
      *refusal = "cannot write report file " + shown_path(file) + ": " + error;
      return nullptr;
    }
  }
  Account::Settings settings = terminal_settings(line.progress);
  settings.counts_dropped = line.drop_repeats;
  return std::make_unique<Account>(std::move(settings), monotonic_seconds, std::move(report));
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace corvane::command::observe
