// The command line of `corvane`: options anywhere before `--`, operands
// after them.  Nothing here touches the interpreter, so the rules are tested
// on their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::command {

constexpr const char* kUsage = "usage: corvane [OPTION]... [--] FROM_1_DIR FROM_2_DIR TO_DIR";

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kRefuse };
  // Whether the progress line and the summary are shown: on a terminal,
  // always (--progress), or never (-q, --quiet).
  enum class Progress { kOnTerminal, kAlways, kNever };

  Action action = Action::kRun;
  // For kRun: the argument vector the interpreter gets as sys.argv, our
  // argv[0] and then the operands (fewer than three are left to the run,
  // which reports the missing one).  Points into the argv given.
  std::vector<char*> interpreter_argv;
  // For kRun: -n or --dry-run was given.
  bool dry_run = false;
  Progress progress = Progress::kOnTerminal;
  // For kRun: the FILE of --report FILE or --report=FILE.
  std::optional<std::string> report_file;
  // For kRun: --splits was given: the output gets ImageSets/Main lists.
  bool splits = false;
  // For kRun: --drop-repeats was given, with its IOU when it had one
  // (--drop-repeats=IOU, a number from 0 to 1).
  bool drop_repeats = false;
  std::optional<double> repeat_iou;
  // For kRun: the renames of --rename-class OLD=NEW and of each line of
  // --classes FILE, in the order given, each OLD once.
  std::vector<std::pair<std::string, std::string>> renames;
  // For kRun: -k or --keep-going was given: the run goes on past a name's
  // failure.
  bool keep_going = false;
  // For kRefuse: "unknown option '-x'" or "extra operand 'd'".
  std::string refusal;
};

// Reads the arguments left to right, as GNU tools do.  -h or --help
// anywhere before `--` wins over everything else.  Otherwise the first of
// --version, an unknown option (any other argument beginning with '-', but
// '-' alone, before `--`) or --report without its FILE decides; only when
// there is none is a fourth operand refused as an extra one.  -n and
// --dry-run ask for the dry run, --splits for the split lists, -k and
// --keep-going to go on past a name's failure; of --progress, -q and --quiet
// the last one given counts, and so does the last --report and the last
// --drop-repeats.  The argument after --report is its FILE, whatever it
// begins with; --drop-repeats takes its IOU only after '=', and an IOU that
// is not a number from 0 to 1 is refused.  --rename-class takes OLD=NEW as
// its next argument or after '='; --classes takes FILE so, and reads it
// at once: one OLD=NEW a line, split at the first '=', a CR before the line
// break dropped, lines empty or blank and lines whose first character is
// '#' skipped.  An empty OLD or NEW, a line without '=', an unreadable FILE
// and an OLD given twice with two NEWs are refused.
CommandLine parse_command_line(int argc, char** argv);

}  // namespace corvane::command
