// The command's own texts and rules: which arguments become sys.argv, and
// what the stop line says for every statement line of the module body.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "command/options.h"
#include "command/stop_line.h"

namespace corvane::command {
namespace {

// `corvane <args>` read, with the interpreter's arguments copied out of the
// strings they point into.
struct Parsed {
  // Its own interpreter_argv points into strings that die when `parsed` returns, so tests may read
  // the other fields but must take the arguments from the copy below.
  CommandLine line;
  std::vector<std::string> interpreter_argv;
};

// Lays the arguments out as main would receive them, with the command's name first, so that the
// parser is tested on the same kind of input as in a real run.
Parsed parsed(const std::vector<std::string>& args) {
  std::vector<std::string> storage = {"corvane"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once `storage` has its final size: growing it later could move the
  // strings and leave the pointers dangling. No null pointer follows the last one, unlike in
  // main's argv, so the count alone bounds the array.
  for (std::string& a : storage) argv.push_back(a.data());
  Parsed p{parse_command_line(static_cast<int>(argv.size()), argv.data()), {}};
  // This copy has to be made before the return, while `storage` still owns the characters.
  p.interpreter_argv.assign(p.line.interpreter_argv.begin(), p.line.interpreter_argv.end());
  return p;
}

TEST(CommandLineTest, OperandsBecomeTheInterpreterArgumentsInOrder) {
  using Progress = CommandLine::Progress;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> interpreter_argv;
    bool dry_run = false;
    Progress progress = Progress::kOnTerminal;
    std::optional<std::string> report_file;
    bool splits = false;
    bool keep_going = false;
  };
  const std::vector<Case> cases = {
      {{}, {"corvane"}},
      {{"a"}, {"corvane", "a"}},
      {{"a", "b", "out"}, {"corvane", "a", "b", "out"}},
      {{"--", "-a", "--", "-"}, {"corvane", "-a", "--", "-"}},
      {{"-", "b", "--", "-c"}, {"corvane", "-", "b", "-c"}},
      {{"-n", "a", "b", "out"}, {"corvane", "a", "b", "out"}, true},
      {{"a", "--dry-run", "b", "--", "-n"}, {"corvane", "a", "b", "-n"}, true},
      {{"a", "--", "--help", "--progress"}, {"corvane", "a", "--help", "--progress"}},
      // Of --progress and --quiet the last counts, and so does the last --report.
      {{"--progress", "a", "b", "out"}, {"corvane", "a", "b", "out"}, false, Progress::kAlways},
      {{"-q", "a", "b", "out"}, {"corvane", "a", "b", "out"}, false, Progress::kNever},
      {{"--progress", "--quiet", "a"}, {"corvane", "a"}, false, Progress::kNever},
      {{"-q", "-n", "--progress", "a"}, {"corvane", "a"}, true, Progress::kAlways},
      {{"--report", "r.jsonl", "a", "b", "out"}, {"corvane", "a", "b", "out"}, false,
       Progress::kOnTerminal, "r.jsonl"},
      {{"a", "--report=first", "b", "--report", "-n", "out"}, {"corvane", "a", "b", "out"}, false,
       Progress::kOnTerminal, "-n"},
      {{"--report", "--", "a"}, {"corvane", "a"}, false, Progress::kOnTerminal, "--"},
      {{"--splits", "a", "b", "out"}, {"corvane", "a", "b", "out"}, false, Progress::kOnTerminal,
       std::nullopt, true},
      {{"a", "-n", "b", "--splits", "--", "--splits"}, {"corvane", "a", "b", "--splits"}, true,
       Progress::kOnTerminal, std::nullopt, true},
      {{"-q", "--splits", "--report=r", "a"}, {"corvane", "a"}, false, Progress::kNever, "r", true},
      {{"-k", "a", "b", "out"}, {"corvane", "a", "b", "out"}, false, Progress::kOnTerminal,
       std::nullopt, false, true},
      {{"a", "--keep-going", "-n", "b", "--", "-k"}, {"corvane", "a", "b", "-k"}, true,
       Progress::kOnTerminal, std::nullopt, false, true},
      {{"--", "--keep-going", "b", "out"}, {"corvane", "--keep-going", "b", "out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parsed(c.args);
    EXPECT_EQ(p.line.action, CommandLine::Action::kRun) << p.line.refusal;
    EXPECT_EQ(p.interpreter_argv, c.interpreter_argv);
    EXPECT_EQ(p.line.dry_run, c.dry_run);
    EXPECT_EQ(p.line.progress, c.progress);
    EXPECT_EQ(p.line.report_file, c.report_file);
    EXPECT_EQ(p.line.splits, c.splits);
    EXPECT_EQ(p.line.keep_going, c.keep_going);
  }
}

// --help wins wherever it stands before `--`; else the first of --version
// and a refusal decides; an extra operand only when nothing else does.
TEST(CommandLineTest, WhatDecides) {
  using Action = CommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{"-n", "--help", "a", "b", "o"}, Action::kHelp, ""},
      {{"--bogus", "--help"}, Action::kHelp, ""},
      {{"--version", "-h"}, Action::kHelp, ""},
      {{"a", "b", "c", "d", "--help"}, Action::kHelp, ""},
      {{"--report", "--help"}, Action::kRun, ""},  // the report's file
      {{"--version", "--bogus"}, Action::kVersion, ""},
      {{"--bogus", "--version"}, Action::kRefuse, "unknown option '--bogus'"},
      {{"a", "b", "c", "d", "--version"}, Action::kVersion, ""},
      {{"a", "b", "c", "d", "-x"}, Action::kRefuse, "unknown option '-x'"},
      {{"a", "b", "c", "d", "e"}, Action::kRefuse, "extra operand 'd'"},
      {{"--report"}, Action::kRefuse, "option '--report' needs a file name"},
      {{"--report=", "a", "b", "o"}, Action::kRefuse, "option '--report' needs a file name"},
      {{"--progress=yes"}, Action::kRefuse, "unknown option '--progress=yes'"},
      {{"-qn"}, Action::kRefuse, "unknown option '-qn'"},
      {{"-kn"}, Action::kRefuse, "unknown option '-kn'"},
      {{"--keep-going=yes"}, Action::kRefuse, "unknown option '--keep-going=yes'"},
      {{"-k", "--help"}, Action::kHelp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parsed(c.args);
    EXPECT_EQ(p.line.action, c.action);
    EXPECT_EQ(p.line.refusal, c.refusal);
  }
}

// --drop-repeats takes its IOU only after '=', a number from 0 to 1; the
// last one given counts.
TEST(CommandLineTest, DropRepeatsAndItsIou) {
  struct Case {
    std::vector<std::string> args;
    bool drop_repeats;
    std::optional<double> iou;
    std::vector<std::string> interpreter_argv;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "out"}, false, std::nullopt, {"corvane", "a", "b", "out"}},
      {{"--drop-repeats", "a", "b", "out"}, true, std::nullopt, {"corvane", "a", "b", "out"}},
      // No value of its own after a space: 0.5 is the first root.
      {{"--drop-repeats", "0.5", "b", "out"}, true, std::nullopt, {"corvane", "0.5", "b", "out"}},
      {{"--drop-repeats=0.5", "a"}, true, 0.5, {"corvane", "a"}},
      {{"--drop-repeats=.25"}, true, 0.25, {"corvane"}},
      {{"--drop-repeats=0"}, true, 0.0, {"corvane"}},
      {{"--drop-repeats=1"}, true, 1.0, {"corvane"}},
      {{"--drop-repeats=1.0"}, true, 1.0, {"corvane"}},
      {{"--drop-repeats=5e-1"}, true, 0.5, {"corvane"}},
      {{"--drop-repeats=0.3", "--drop-repeats"}, true, std::nullopt, {"corvane"}},
      {{"--drop-repeats", "--drop-repeats=0.7"}, true, 0.7, {"corvane"}},
      {{"--", "--drop-repeats"}, false, std::nullopt, {"corvane", "--drop-repeats"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parsed(c.args);
    EXPECT_EQ(p.line.action, CommandLine::Action::kRun) << p.line.refusal;
    EXPECT_EQ(p.line.drop_repeats, c.drop_repeats);
    EXPECT_EQ(p.line.repeat_iou, c.iou);
    EXPECT_EQ(p.interpreter_argv, c.interpreter_argv);
  }
  using Action = CommandLine::Action;
  const std::vector<std::pair<std::vector<std::string>, Action>> refused = {
      {{"--drop-repeats="}, Action::kRefuse},     {{"--drop-repeats=1.01"}, Action::kRefuse},
      {{"--drop-repeats=-0"}, Action::kRefuse},   {{"--drop-repeats=nan"}, Action::kRefuse},
      {{"--drop-repeats=0x0"}, Action::kRefuse},  {{"--drop-repeats=1e-999"}, Action::kRefuse},
      {{"--drop-repeat"}, Action::kRefuse},       {{"--drop-repeats=2", "-h"}, Action::kHelp},
      {{"--drop-repeats=2", "--version"}, Action::kRefuse},
  };
  for (const auto& [args, action] : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(parsed(args).line.action, action);
  }
  EXPECT_EQ(parsed({"--drop-repeats=0.5.1"}).line.refusal,
            "option '--drop-repeats' needs an IOU from 0 to 1, not '0.5.1'");
  EXPECT_EQ(parsed({"--drop-repeat"}).line.refusal, "unknown option '--drop-repeat'");
}

// --rename-class takes OLD=NEW as the next argument or after '=', split at
// the first '='; the renames keep their order, a repeat is one, and an OLD
// given two NEWs, an empty side or no '=' is refused, -h still winning.
TEST(CommandLineTest, RenameClass) {
  using Renames = std::vector<std::pair<std::string, std::string>>;
  using Action = CommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    Action action;
    Renames renames;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{"--rename-class", "a=b", "x"}, Action::kRun, {{"a", "b"}}},
      {{"--rename-class=a=b=c", "--rename-class", "-x=-y"}, Action::kRun, {{"a", "b=c"}, {"-x", "-y"}}},
      {{"--rename-class", "b=c", "--rename-class", "a=b", "--rename-class=b=c"}, Action::kRun,
       {{"b", "c"}, {"a", "b"}}},
      {{"--rename-class", " a = b "}, Action::kRun, {{" a ", " b "}}},
      {{"--", "--rename-class", "a=b"}, Action::kRun, {}},
      {{"--rename-class", "a=b", "--rename-class", "a=c"}, Action::kRefuse, {},
       "class 'a' renamed both to 'b' and to 'c'"},
      {{"--rename-class", "ab"}, Action::kRefuse, {}, "option '--rename-class' needs OLD=NEW: no '=' in 'ab'"},
      {{"--rename-class=", "x"}, Action::kRefuse, {}, "option '--rename-class' needs OLD=NEW: no '=' in ''"},
      {{"--rename-class", "=b"}, Action::kRefuse, {}, "option '--rename-class' needs OLD=NEW: empty OLD in '=b'"},
      {{"--rename-class", "a="}, Action::kRefuse, {}, "option '--rename-class' needs OLD=NEW: empty NEW in 'a='"},
      {{"--rename-class"}, Action::kRefuse, {}, "option '--rename-class' needs OLD=NEW: no OLD=NEW"},
      {{"--classes"}, Action::kRefuse, {}, "option '--classes' needs a file name"},
      {{"--rename-class", "a", "-h"}, Action::kHelp, {}},
      {{"--rename-class=a", "--version"}, Action::kRefuse, {},
       "option '--rename-class' needs OLD=NEW: no '=' in 'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parsed(c.args);
    EXPECT_EQ(p.line.action, c.action);
    if (c.action == Action::kRun) EXPECT_EQ(p.line.renames, c.renames);
    EXPECT_EQ(p.line.refusal, c.refusal);
  }
}

// Every module attribute shown as a value of its own ("'<to_dir>'"), so
// that a text shows which attributes it named; those in <unbound> are not.
ShownAttribute shown_except(std::set<std::string> unbound) {
  return [unbound](const char* name) -> std::optional<std::string> {
    if (unbound.count(name)) return std::nullopt;
    return "'<" + std::string(name) + ">'";
  };
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// For every step: the stop line names the step's line, its entry when it
// handles one, and each of its files in order and nothing else; and the
// dry run's problem line says the same of it.
TEST(CommandLineTest, StopLineNamesTheStepItsEntryAndEachOfItsFiles) {
  ShownAttribute shown = shown_except({});
  for (const Step& step : steps()) {
    SCOPED_TRACE(step.line);
    Stop stop = stop_at(step.line, shown);
    std::string entry = step.of_entry ? "entry '<xml_name>', " : "";
    std::string line = stop_line(stop);
    std::string start = "corvane: stopped at " + entry + "line " + std::to_string(step.line) + ": ";
    ASSERT_EQ(line.compare(0, start.size(), start), 0) << line;
    ASSERT_TRUE(stop.doing);
    EXPECT_EQ(line.substr(start.size()), *stop.doing);
    EXPECT_FALSE(stop.doing->empty());
    size_t at = 0;
    for (const char* file : step.files) {
      size_t found = stop.doing->find("'<" + std::string(file) + ">'", at);
      ASSERT_NE(found, std::string::npos) << *stop.doing << " does not name " << file;
      at = found + 1;
    }
    EXPECT_EQ(count_of(*stop.doing, "'<"), step.files.size()) << *stop.doing;
    std::string problem_entry = step.of_entry ? ": entry '<xml_name>'" : "";
    EXPECT_EQ(problem_place(stop),
              "line " + std::to_string(step.line) + problem_entry + ": " + *stop.doing);
    EXPECT_EQ(stop_place(stop), entry.empty() ? "line " + std::to_string(step.line)
                                              : entry + "line " + std::to_string(step.line));
  }
}

TEST(CommandLineTest, StopLineWhereValuesAreNotBound) {
  struct Case {
    int line;
    std::set<std::string> unbound;
    std::string expected;
  };
  const std::string at = "corvane: stopped at ";
  const std::vector<Case> cases = {
      // Line 1 is start-up until sys is bound, and the closing binding after.
      {1, {"sys"}, at + "line 1: starting up and importing sys"},
      {1, {}, at + "line 1: binding __test__"},
      // A file that cannot be shown leaves the step's line alone.
      {49, {"xml_to_file"}, at + "entry '<xml_name>', line 49"},
      {100, {"list_to_file"}, at + "line 100"},
      // No entry bound: the step is named without one.
      {34, {"xml_name"}, at + "line 34: copying '<jpg_from_file>' to '<jpg_to_file>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(stop_line(stop_at(c.line, shown_except(c.unbound))), c.expected);
  }
}

}  // namespace
}  // namespace corvane::command
