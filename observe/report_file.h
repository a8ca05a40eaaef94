// The file of --report FILE: JSON Lines written as the run goes.
//
// The file is the command's own write, so it gets the refusals every file
// the command writes gets, decided before anything runs: never in an
// input, never one of the run's outputs, never its stdout or stderr.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::command::observe {

// Why FILE may not be the report of a run over `roots` (the operands as
// given, fewer than three when the run is short of them), or nothing: the
// judgement of every file the command writes (merge/file_place.h), the
// output's ImageSets/Main counted among its directories with
// `split_lists`.  "report file 'a/x' is inside input root 'a'".
std::optional<std::string> refuse_report_place(const std::string& file,
                                               const std::vector<std::string>& roots,
                                               bool split_lists);

// Python's repr of a byte string, as the run's own refusals show paths.
std::string shown_path(const std::string& path);

class ReportFile {
 public:
  using Clock = std::function<double()>;

  // Creates or empties FILE; on failure nothing is open and `error` says
  // why (the system's text).
  ReportFile(const std::string& file, Clock clock, std::string* error);
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  bool is_open() const { return fd_ >= 0; }

  // Appends one line.  Lines reach the file at least every tenth of a
  // second, so a run that is killed leaves a report of how far it got.
  void write(const std::string& line);
  // Everything written so far reaches the file.
  void flush();
  // The first write error, as the system tells it, or empty.  After one
  // nothing more is written.
  const std::string& failure() const { return failure_; }

 private:
  int fd_ = -1;
  Clock clock_;
  std::string pending_;
  double flushed_at_ = 0;
  std::string failure_;
};

}  // namespace corvane::command::observe
