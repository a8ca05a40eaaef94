// What the command tells of one run or dry run as it goes, besides the
// lines on stdout: the progress line and the summary on a terminal's
// stderr, and the report file of --report.
//
// The body tells it each handled name and how the run ended.  Other text
// never mixes with the progress line: a name's line on the same terminal
// asks it first to take the line away, which comes back as soon as that
// line is out; the dry run's own lines go through it, the progress line
// erased above them and drawn again under them in the same write; and the
// text at the end asks it to take the line away for good.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notes/class_inventory.h"
#include "observe/progress_line.h"
#include "observe/report_file.h"

namespace corvane::command::observe {

// One file a handled name wrote (or would write), with what it came from:
// one source for a copy, the two documents for a merged annotation.
struct WrittenFile {
  std::string path;
  std::vector<std::string> from;
};

// An object of the second input's document that --drop-repeats left out
// of a merged one: its class and box as written, and the first input's
// object it repeats.
struct DroppedRecord {
  std::string file;  // the second input's document
  std::string name, repeats_name;
  std::vector<std::string> box, repeats_box;
  std::optional<double> iou;  // with --drop-repeats=IOU
};

struct HandledName {
  std::string name;
  bool merged = false;
  int input = 1;  // where a copied name came from; a merged one is of both
  std::vector<WrittenFile> files;  // in the order they are written
  std::vector<DroppedRecord> dropped;  // of a merged name, with --drop-repeats
  bool rewritten = false;  // a copied annotation written renamed (--rename-class)
};

// What one --rename-class did (or would do): the objects it renamed.
struct RenameTotal {
  std::string from, to;
  long objects = 0;
};

// Classes that renames made one: the OLDs that occurred and were renamed
// into `to`, and whether `to` was also a class as found.
struct JoinedClasses {
  std::string to;
  std::vector<std::string> from;
  bool found_as_class = false;
};

// A step that failed (the run's stop) or would fail (a dry run's problem).
struct StepFailure {
  int line = 0;
  std::optional<std::string> entry;  // the entry name, for a step of one
  std::string exception;             // the report's last line
  std::optional<std::string> doing;  // what the step was doing, as the stop line says
};

// A dry run's note: its kind, the entry and the files it is about, the
// short line shown on stderr, and fields of its own.
struct Note {
  std::string kind;  // as the summary counts it: "images differ", "split leaks", ...
  std::string entry;
  std::vector<std::string> files;
  std::string text;
  std::string details_json;  // further fields as JSON members, or empty
};

class Account {
 public:
  using Clock = ProgressLine::Clock;
  using Sink = ProgressLine::Sink;

  struct Settings {
    bool progress = false;  // the progress line and the summary
    int width = 0;          // of the terminal
    Sink terminal;          // where they go (stderr)
    bool stdout_on_terminal = false;  // stdout shares that terminal
    bool counts_dropped = false;      // --drop-repeats: the summary and totals count drops
  };

  // `report` may be null: no report file.
  Account(Settings settings, Clock clock, std::unique_ptr<ReportFile> report);

  // Whether a report is kept: only it reads the files of each handled name
  // and the classes of the inputs.
  bool keeps_report() const { return report_ != nullptr; }

  // Both listings are taken: the numbers of names in each, and how many
  // names the run handles when it completes.
  void listed(long first, long second, long names);
  // A line is about to go to stdout.
  void before_output();
  // A name is handled: its line is printed.  The progress line comes back
  // first, if it made way for that line.  Each object it dropped goes to
  // the report as a "dropped" record before the name's.
  void handled(const HandledName& name);
  // A split list is written (foreseen, in a dry run) at this path.
  void list_written(const std::string& path);
  // A line of our own for stderr (a dry run's problem or note), without
  // its line break: with the progress line, in one write with it drawn
  // again under the line; without, as it always was.
  void stderr_line(const std::string& line);
  // The text at the end is about to go to stderr: the progress line is
  // taken away.
  void before_stderr();

  // -k, --keep-going: the run goes on past a name's failure, and its
  // totals and stop count the failed names.
  void keep_going() { keep_going_ = true; }
  // A name failed and the run goes on with the next (-k): the failure
  // recorded, the progress line advanced.
  void name_failed(const StepFailure& failure);
  long failed() const { return static_cast<long>(failed_.size()); }

  // With --rename-class, before the stop record of a run that stopped: the
  // objects renamed and the copies rewritten so far, for its counts alone.
  void counted_renames(long objects, long rewritten) {
    renamed_ = objects;
    rewritten_ = rewritten;
  }

  // With --rename-class, before the run's totals or the dry run's summary:
  // each rename's objects and the copied annotations rewritten, counted
  // from now on; a line on stderr for each rename that renamed nothing and
  // each set of classes made one, and a record of each in the report.
  void renamed(const std::vector<RenameTotal>& renames, const std::vector<JoinedClasses>& joined,
               long rewritten, bool foreseen);

  // The run completed: the totals, and the summary line.
  void completed();
  // The run stopped at a failed step (line 0: after the last one), with
  // the line that says so on stderr, if one does.
  void stopped(const StepFailure& stop, const std::optional<std::string>& stop_line);

  // The dry run.
  void problem(const StepFailure& problem);
  void note(const Note& note);
  void classes(int input, const std::string& root, const ClassInventory& inventory);
  // The dry run's last line, with the counts it shows.  `stop` is the
  // first problem's, when there is one (with -k, the first that is no
  // name's); with -k, `failing` names the names that would fail.
  void dry_run_summary(long problems, const std::vector<std::pair<std::string, long>>& notes,
                       const std::optional<StepFailure>& stop,
                       const std::vector<std::string>* failing = nullptr);

  // The report file's write error, if one happened: the system's text.
  std::optional<std::string> report_failure() const;

  long names() const { return merged_ + copied_; }
  long merged() const { return merged_; }
  long copied() const { return copied_; }
  long dropped() const { return dropped_; }

 private:
  void write(const std::string& line);

  Settings settings_;
  Clock clock_;
  double started_;
  std::unique_ptr<ReportFile> report_;
  std::optional<ProgressLine> progress_;
  long merged_ = 0, copied_ = 0;
  long dropped_ = 0;  // objects, with --drop-repeats
  std::optional<long> renamed_, rewritten_;  // objects and copies, with --rename-class
  bool keep_going_ = false;
  std::vector<std::string> failed_;  // the failed names (-k), in order
};

}  // namespace corvane::command::observe
