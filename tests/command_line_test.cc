// The command's own texts and rules: which arguments become sys.argv, and
// the stop line for every statement line of the module body.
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
  CommandLine line;
  std::vector<std::string> interpreter_argv;
};

Parsed parsed(const std::vector<std::string>& args) {
  std::vector<std::string> storage = {"corvane"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  Parsed p{parse_command_line(static_cast<int>(argv.size()), argv.data()), {}};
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parsed(c.args);
    EXPECT_EQ(p.line.action, c.action);
    EXPECT_EQ(p.line.refusal, c.refusal);
  }
}

// What a run that stopped at the line had bound (as shown by repr).
const std::map<std::string, std::string> kBound = {
    {"sys", "<module 'sys' (built-in)>"},
    {"from_1_dir", "'a'"}, {"from_2_dir", "'b'"}, {"to_dir", "'o'"},
    {"jpg_from_1_dir", "'a/JPEGImages'"}, {"xml_from_1_dir", "'a/Annotations'"},
    {"jpg_from_2_dir", "'b/JPEGImages'"}, {"xml_from_2_dir", "'b/Annotations'"},
    {"jpg_to_dir", "'o/JPEGImages'"}, {"xml_to_dir", "'o/Annotations'"},
    {"xml_name", "'x.xml'"},
    {"jpg_from_file", "'a/JPEGImages/x.jpg'"}, {"jpg_to_file", "'o/JPEGImages/x.jpg'"},
    {"xml_from_1_file", "'a/Annotations/x.xml'"}, {"xml_from_2_file", "'b/Annotations/x.xml'"},
    {"xml_to_file", "'o/Annotations/x.xml'"},
    {"lists_from_1_dir", "'a/ImageSets/Main'"}, {"lists_from_2_dir", "'b/ImageSets/Main'"},
    {"lists_to_dir", "'o/ImageSets/Main'"}, {"list_file", "'b/ImageSets/Main/val.txt'"},
    {"list_to_file", "'o/ImageSets/Main/val.txt'"},
};

std::optional<std::string> bound(const std::set<std::string>& unbound, const char* name) {
  auto found = kBound.find(name);
  if (found == kBound.end() || unbound.count(name)) return std::nullopt;
  return found->second;
}

TEST(CommandLineTest, StopLineForEveryStatementLine) {
  struct Case {
    int line;
    std::set<std::string> unbound;
    std::string expected;
  };
  const std::string at = "corvane: stopped at ";
  const std::string entry = at + "entry 'x.xml', ";
  const std::set<std::string> nothing_bound = {
      "sys", "from_1_dir", "from_2_dir", "to_dir", "jpg_from_1_dir", "xml_from_1_dir",
      "jpg_from_2_dir", "xml_from_2_dir", "jpg_to_dir", "xml_to_dir", "xml_name"};
  const std::vector<Case> cases = {
      {1, nothing_bound, at + "line 1: starting up and importing sys"},
      {1, {}, at + "line 1: binding __test__"},
      {2, {}, at + "line 2: importing os"},
      {3, {}, at + "line 3: importing xml.etree.ElementTree"},
      {4, {}, at + "line 4: importing shutil"},
      {6, {}, at + "line 6: testing whether it runs as the main module"},
      {7, nothing_bound, at + "line 7: reading the first root from the arguments"},
      {8, {}, at + "line 8: reading the second root from the arguments"},
      {9, {}, at + "line 9: reading the output root from the arguments"},
      {11, {"xml_name"}, at + "line 11: testing whether 'o' exists"},
      {12, {"xml_name"}, at + "line 12: creating 'o'"},
      {14, {}, at + "line 14: joining 'a' and 'JPEGImages'"},
      {15, {}, at + "line 15: joining 'a' and 'Annotations'"},
      {16, {}, at + "line 16: joining 'b' and 'JPEGImages'"},
      {17, {}, at + "line 17: joining 'b' and 'Annotations'"},
      {18, {}, at + "line 18: joining 'o' and 'JPEGImages'"},
      {19, {}, at + "line 19: joining 'o' and 'Annotations'"},
      {21, {}, at + "line 21: testing whether 'o/JPEGImages' exists"},
      {22, {}, at + "line 22: creating 'o/JPEGImages'"},
      {23, {}, at + "line 23: testing whether 'o/Annotations' exists"},
      {24, {}, at + "line 24: creating 'o/Annotations'"},
      {25, {}, at + "line 25: comparing the output directories with the input directories"},
      {26, {}, at + "line 26: listing 'a/Annotations'"},
      {27, {}, at + "line 27: listing 'b/Annotations'"},
      {29, {}, at + "line 29: taking the next entry of the listing of 'a/Annotations'"},
      {31, {}, entry + "line 31: splitting the entry name"},
      {32, {}, entry + "line 32: joining 'a/JPEGImages' and the image name"},
      {33, {}, entry + "line 33: joining 'o/JPEGImages' and the image name"},
      {34, {}, entry + "line 34: copying 'a/JPEGImages/x.jpg' to 'o/JPEGImages/x.jpg'"},
      {36, {}, entry + "line 36: joining 'a/Annotations' and the entry name"},
      {37, {}, entry + "line 37: joining 'o/Annotations' and the entry name"},
      {39, {}, entry + "line 39: looking the entry up in the listing of 'b/Annotations'"},
      {40, {}, entry + "line 40: joining 'b/Annotations' and the entry name"},
      {41, {}, entry + "line 41: parsing 'a/Annotations/x.xml'"},
      {42, {}, entry + "line 42: taking the root element of 'a/Annotations/x.xml'"},
      {43, {}, entry + "line 43: parsing 'b/Annotations/x.xml'"},
      {44, {}, entry + "line 44: taking the root element of 'b/Annotations/x.xml'"},
      {47, {}, entry + "line 47: collecting the object elements of 'b/Annotations/x.xml'"},
      {48, {}, entry + "line 48: appending the object elements of 'b/Annotations/x.xml' "
                       "to the root of 'a/Annotations/x.xml'"},
      {49, {}, entry + "line 49: writing 'o/Annotations/x.xml'"},
      {50, {}, entry + "line 50: printing the line for it"},
      {54, {}, entry + "line 54: copying 'a/Annotations/x.xml' to 'o/Annotations/x.xml'"},
      {55, {}, entry + "line 55: printing the line for it"},
      {57, {}, at + "line 57: taking the next entry of the listing of 'b/Annotations'"},
      {58, {}, entry + "line 58: looking the entry up in the listing of 'a/Annotations'"},
      {60, {}, entry + "line 60: joining 'b/Annotations' and the entry name"},
      {61, {}, entry + "line 61: joining 'o/Annotations' and the entry name"},
      {62, {}, entry + "line 62: copying 'b/Annotations/x.xml' to 'o/Annotations/x.xml'"},
      {65, {}, entry + "line 65: splitting the entry name"},
      {66, {}, entry + "line 66: joining 'b/JPEGImages' and the image name"},
      {67, {}, entry + "line 67: joining 'o/JPEGImages' and the image name"},
      {68, {}, entry + "line 68: copying 'a/JPEGImages/x.jpg' to 'o/JPEGImages/x.jpg'"},
      {69, {}, entry + "line 69: printing the line for it"},
      // The split lists, after the last entry: no entry named, the files are.
      {71, {}, at + "line 71: joining 'a' and 'ImageSets/Main'"},
      {72, {}, at + "line 72: joining 'b' and 'ImageSets/Main'"},
      {73, {}, at + "line 73: joining 'o' and 'ImageSets/Main'"},
      {75, {}, at + "line 75: listing 'a/ImageSets/Main'"},
      {76, {}, at + "line 76: taking the next entry of the listing of 'a/ImageSets/Main'"},
      {77, {}, at + "line 77: joining 'a/ImageSets/Main' and the list name"},
      {78, {}, at + "line 78: testing whether 'b/ImageSets/Main/val.txt' is a list"},
      {79, {}, at + "line 79: reading 'b/ImageSets/Main/val.txt'"},
      {81, {}, at + "line 81: listing 'b/ImageSets/Main'"},
      {82, {}, at + "line 82: taking the next entry of the listing of 'b/ImageSets/Main'"},
      {83, {}, at + "line 83: joining 'b/ImageSets/Main' and the list name"},
      {84, {}, at + "line 84: testing whether 'b/ImageSets/Main/val.txt' is a list"},
      {85, {}, at + "line 85: reading 'b/ImageSets/Main/val.txt'"},
      {87, {}, at + "line 87: collecting the names of the annotations written"},
      {88, {}, at + "line 88: taking the next name of the annotations written"},
      {89, {}, at + "line 89: joining 'o/Annotations' and the annotation name"},
      {90, {}, at + "line 90: parsing 'o/Annotations/x.xml'"},
      {91, {}, at + "line 91: collecting the object elements of 'o/Annotations/x.xml'"},
      {92, {}, at + "line 92: reading the classes of the objects of 'o/Annotations/x.xml'"},
      {94, {}, at + "line 94: comparing 'o/ImageSets/Main' with the input directories"},
      {95, {}, at + "line 95: testing whether 'o/ImageSets/Main' exists"},
      {96, {}, at + "line 96: creating 'o/ImageSets/Main'"},
      {97, {}, at + "line 97: making the split lists"},
      {98, {}, at + "line 98: taking the next split list to write"},
      {99, {}, at + "line 99: joining 'o/ImageSets/Main' and the list name"},
      {100, {}, at + "line 100: writing 'o/ImageSets/Main/val.txt'"},
      // A value that cannot be shown leaves the step's line alone.
      {49, {"xml_to_file"}, entry + "line 49"},
      {34, {"xml_name"}, at + "line 34: copying 'a/JPEGImages/x.jpg' to 'o/JPEGImages/x.jpg'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(stop_line(stop_at(c.line, [&](const char* name) { return bound(c.unbound, name); })),
              c.expected);
  }
}

}  // namespace
}  // namespace corvane::command
