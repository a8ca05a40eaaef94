// End-to-end: the command as a user runs it, and the module as the
// interpreter imports it.
#include <gtest/gtest.h>

#include <Python.h>

#include <regex>

#include "tests/support/files.h"
#include "tests/support/interpreter.h"
#include "tests/support/process.h"

namespace corvane::testing {
namespace {

const std::string kCommand = CORVANE_COMMAND_PATH;
const std::string kPython = CORVANE_PYTHON;
const fs::path kSourceDir = CORVANE_SOURCE_DIR;

// Runs the command with no environment entries of its own, unlike the plain import further down,
// which needs PYTHONPATH to find the module. `directory` matters to tests that pass relative
// roots.
ProcessResult corvane(const std::vector<std::string>& args, const std::string& directory = "") {
  std::vector<std::string> argv = {kCommand};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, directory);
}

std::string last_line(const std::string& text) {
  // Trailing newlines are cut first, or the last line would come out empty: "a\nb\n" becomes
  // "a\nb" and gives "b". With no newline, or no text at all, npos + 1 wraps to 0 and the whole
  // string is taken.
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

const std::string kDoc = annotation("annotation", {object("car")});

// What the report shows under the module's entry: its statement, where the
// interpreter's printer takes lines from linecache (2.7's report, 3.13's
// printer); nothing where it reads files only (3.9 to 3.12).
std::string entry_source(const std::string& statement) {
  // Carries its own indent and newline, so callers can splice it into an expected report and an
  // empty result leaves no gap.
  return kShowsStatement ? "    " + statement + "\n" : "";
}

// For an interpreter that imports the module from the build tree.  A
// sanitized build names the runtime the interpreter must preload.
std::map<std::string, std::string> python_environment() {
  std::map<std::string, std::string> environment = {{"PYTHONPATH", CORVANE_MODULE_DIR}};
#ifdef CORVANE_PRELOAD
  environment["LD_PRELOAD"] = CORVANE_PRELOAD;
  environment["LSAN_OPTIONS"] = CORVANE_LSAN_OPTIONS;
#endif
  return environment;
}

TEST(CommandTest, TooFewArgumentsFailAtTheirLineWithUsageAndCreateNothing) {
  const std::vector<std::vector<std::string>> cases = {{}, {"a"}, {"a", "b"}};
  const std::string roots[] = {"from_1_dir", "from_2_dir", "to_dir"};
  for (size_t given = 0; given < cases.size(); ++given) {
    SCOPED_TRACE(given);
    TempDir dir;
    // Run inside the empty directory, so that anything created under a relative name would show up
    // in the check at the end.
    ProcessResult r = corvane(cases[given], dir.path().string());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Traceback (most recent call last):\n"
                     "  File \"<corvane>/\", line " + std::to_string(7 + given) +
                         ", in init corvane\n" +
                         entry_source(roots[given] + " = sys.argv[" + std::to_string(given + 1) + "]") +
                         "IndexError: list index out of range\n"
                         "usage: corvane [OPTION]... [--] FROM_1_DIR FROM_2_DIR TO_DIR\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// Every entry under <root>, files with their content, so that a refused
// command line can be shown to have created nothing.
std::map<std::string, std::string> whole_tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  // Directories are recorded too, so a new but empty one makes two trees differ, as does a file
  // whose content changed. The map makes the order of the walk irrelevant.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    tree[fs::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? read_file(entry.path()) : "<not a file>";
  return tree;
}

TEST(CommandTest, OptionsAndOperands) {
  const std::string usage = "usage: corvane [OPTION]... [--] FROM_1_DIR FROM_2_DIR TO_DIR\n";
  // The two inputs' x.jpg differ, and the same document on both sides
  // repeats its box.
  const std::string dry_run_complete =
      "corvane: note: 'b/JPEGImages/x.jpg' differs from the first input's image; the merge "
      "keeps the first\n"
      "corvane: note: 'b/Annotations/x.xml': object 'car' (1, 2, 3, 4) repeats one of the "
      "first input's\n"
      "corvane: dry run: 1 name, 1 merged, 0 copied; 0 problems; notes: 1 image differs, "
      "1 repeated object, 0 boxes outside the image, 0 class names alike, 0 sizes differ, "
      "1 image without a readable size; the run would complete\n";
  const std::string version = "corvane " CORVANE_VERSION "\nPython " + std::string(PY_VERSION) + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // "HELP": the help text, which starts with the usage line
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "HELP", ""},
      {{"-h"}, 0, "HELP", ""},
      {{"a", "b", "--help", "out"}, 0, "HELP", ""},
      {{"a", "b", "out", "extra", "-h"}, 0, "HELP", ""},
      {{"--version"}, 0, version, ""},
      {{"--version", "--bogus"}, 0, version, ""},
      {{"-n", "a", "b", "out"}, 0, "x.xml merged\n", dry_run_complete},
      {{"a", "b", "out", "--dry-run"}, 0, "x.xml merged\n", dry_run_complete},
      {{"-n", "a", "b"}, 1, "",
       "corvane: line 9: reading the output root from the arguments: IndexError: list index "
       "out of range\n"
       "corvane: dry run: 0 names, 0 merged, 0 copied; 1 problem; notes: 0 images differ, "
       "0 repeated objects, 0 boxes outside the image, 0 class names alike, 0 sizes differ, "
       "0 images without a readable size; the run would stop at line 9\n" + usage},
      {{"-n", "a", "-x", "b", "out"}, 2, "", "corvane: unknown option '-x'\n" + usage},
      {{"a", "-x", "b", "out"}, 2, "", "corvane: unknown option '-x'\n" + usage},
      {{"--bogus", "--help"}, 0, "HELP", ""},
      {{"-n", "--help", "a", "b", "out"}, 0, "HELP", ""},
      {{"--report"}, 2, "", "corvane: option '--report' needs a file name\n" + usage},
      {{"-hn"}, 2, "", "corvane: unknown option '-hn'\n" + usage},
      {{"--help=yes"}, 2, "", "corvane: unknown option '--help=yes'\n" + usage},
      {{"a", "b", "c", "out"}, 2, "", "corvane: extra operand 'out'\n" + usage},
      {{"a", "b", "c", "d", "e"}, 2, "", "corvane: extra operand 'd'\n" + usage},
      {{"a", "b", "--", "c", "-d"}, 2, "", "corvane: extra operand '-d'\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    make_dataset(dir / "a", {{{"x.xml", kDoc}}});
    make_dataset(dir / "b", {{{"x.xml", kDoc}}});
    auto before = whole_tree(dir.path());
    ProcessResult r = corvane(c.args, dir.path().string());
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    if (c.out == "HELP") {
      EXPECT_EQ(r.out.substr(0, usage.size()), usage);
      for (const char* named : {"\n  FROM_1_DIR ", "\n  FROM_2_DIR ", "\n  TO_DIR ",
                                "\n  -n, --dry-run ", "\n      --progress\n", "\n  -q, --quiet ",
                                "\n      --report FILE\n", "\n  -h, --help ", "\n      --version ",
                                "\n  -- "})
        EXPECT_NE(r.out.find(named), std::string::npos) << named;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(whole_tree(dir.path()), before);
  }
}

// After `--`, and for '-' alone, an argument that begins with '-' is a root.
TEST(CommandTest, RootsThatBeginWithADash) {
  TempDir dir;
  make_dataset(dir / "-a", {{{"x.xml", kDoc}}});
  make_dataset(dir / "-", {{{"y.xml", kDoc}}});
  // Relative names are needed here, since an absolute path would not begin with a dash. Each entry
  // exists on one side only, so both lines say "copied", the first root's entry first.
  ProcessResult r = corvane({"--", "-a", "-", "-out"}, dir.path().string());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "x.xml copied\ny.xml copied\n");
  EXPECT_TRUE(fs::exists(dir / "-out/Annotations/y.xml"));
}

TEST(CommandTest, MergesTheBundledSamples) {
  TempDir dir;
  ProcessResult r = corvane({(kSourceDir / "examples/first").string(),
                             (kSourceDir / "examples/second").string(), (dir / "out").string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // One line is printed for each annotation name, with a name present on both sides counted once;
  // adding a sample under a new name means changing this number.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 8);
  EXPECT_NE(r.out.find("street_0001.xml merged\n"), std::string::npos);
  EXPECT_NE(r.out.find("market_0001.xml copied\n"), std::string::npos);
}

TEST(CommandTest, FailureReportFollowsEveryPrintedLineAndNamesTheEntry) {
  TempDir dir;
  make_dataset(dir / "a", {{{"x.xml", kDoc}, {"y.xml", kDoc}, {"z.xml", kDoc}}});
  make_dataset(dir / "b", {{{"w.xml", kDoc}}, {"w.xml"}});
  ProcessResult r = corvane({(dir / "a").string(), (dir / "b").string(), (dir / "out").string()});
  EXPECT_EQ(r.exit_status, 1);
  // All three first-pass lines are out before the second pass fails.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  // The statement's parentheses are escaped because entry_source's result becomes part of a
  // regular expression here. The line inside shutil.py is matched loosely, as it differs between
  // Python versions.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^Traceback \\(most recent call last\\):\n"
                                                  "  File \"<corvane>/\", line 68, in init corvane\n" +
                                                  entry_source("shutil.copy\\(jpg_from_file, jpg_to_file\\)") +
                                                  "  File \".*shutil.py\", line [0-9]+, in copy\n")))
      << r.err;
  EXPECT_NE(r.err.find(system_error(2, true) + ": [Errno 2] No such file or directory: '" +
                       (dir / "b/JPEGImages/w.jpg").string() + "'\n"),
            std::string::npos)
      << r.err;
  // The stop line comes after the whole traceback, so it has to be the very last line.
  EXPECT_EQ(last_line(r.err), "corvane: stopped at entry 'w.xml', line 68: copying '" +
                                 (dir / "b/JPEGImages/w.jpg").string() + "' to '" +
                                 (dir / "out/JPEGImages/w.jpg").string() + "'");
}

TEST(CommandTest, FailingFlushOfStdoutIsAFailure) {
  TempDir dir;
  make_dataset(dir / "a", {{{"x.xml", kDoc}}});
  make_dataset(dir / "b", {});
  // /dev/full can be opened, but writes to it fail with ENOSPC, error 28. The shell sees the
  // command as `$0` and the roots as `$@`, and exec replaces the shell, so the status and stderr
  // are the command's own.
  ProcessResult r = run_process({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", kCommand,
                                 (dir / "a").string(), (dir / "b").string(), (dir / "out").string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find(system_error(28, true) + ": [Errno 28] No space left on device"),
            std::string::npos)
      << r.err;
  // The merge's work is done and stays in place; it is the lost output line that turns the status
  // into 1.
  EXPECT_TRUE(fs::exists(dir / "out/Annotations/x.xml"));
}

TEST(CommandTest, PlainImportRunsNothingEvenWithThreeRoots) {
  TempDir dir;
  make_dataset(dir / "a", {{{"x.xml", kDoc}}});
  // The arguments after the script land in sys.argv, so a module that merged on import would find
  // three roots there. The filtered names are the attributes the import system sets; what remains
  // is bound by the module body or by running it.
  ProcessResult r = run_process(
      {kPython, "-c",
       "import sys, corvane\n"
       "print(sorted(k for k in vars(corvane) if k not in "
       "('__doc__', '__file__', '__loader__', '__name__', '__package__', '__spec__')))\n"
       "print(corvane.__file__)\n",
       (dir / "a").string(), (dir / "a").string(), (dir / "out").string()},
      python_environment());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The path shows that the module from the build was imported and not another one of the same
  // name.
  EXPECT_EQ(r.out, "['ET', '__builtins__', '__test__', 'os', 'shutil', 'sys']\n" +
                       std::string(CORVANE_MODULE_PATH) + "\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// --- real datasets ---------------------------------------------------------------------

fs::path real_datasets() {
  // Any value that is set wins, even if no such directory exists; the tests then skip.
  if (const char* configured = getenv("CORVANE_VOC_REAL")) return configured;
  return kSourceDir / "../shared/voc-real";
}

// The parameter is the name of a directory that holds the two inputs as `a` and `b`.
class RealDatasetTest : public ::testing::TestWithParam<std::string> {};

// Every pair merged by the command and by a plain Python script doing the
// same operations: the same lines, the same exit status, the same bytes in
// every output file, and the inputs unchanged.
TEST_P(RealDatasetTest, MatchesThePlainScriptByteForByte) {
  fs::path pair = real_datasets() / GetParam();
  if (!fs::exists(pair)) GTEST_SKIP() << pair << " is not here";
  TempDir dir;
  // Taken before either program runs and compared after both, so a change by the command or by the
  // script is noticed.
  auto first_before = snapshot(pair / "a"), second_before = snapshot(pair / "b");

  ProcessResult ours = corvane({(pair / "a").string(), (pair / "b").string(), (dir / "ours").string()});
  ProcessResult script =
      run_process({kPython, (kSourceDir / "bench/reference_merge.py").string(),
                   (pair / "a").string(), (pair / "b").string(), (dir / "script").string()});

  EXPECT_EQ(ours.exit_status, script.exit_status) << ours.err << script.err;
  EXPECT_EQ(ours.out, script.out);
  // The command adds a stop line that the script lacks, so it is cut off first; without one, rfind
  // gives npos and the text stays whole. Only the last line is compared, because the tracebacks
  // above it name different files.
  EXPECT_EQ(last_line(ours.err.substr(0, ours.err.rfind("corvane: stopped"))),
            last_line(script.err));
  // EXPECT_TRUE on the comparison reports only that the trees differ, without printing every
  // file's content.
  EXPECT_TRUE(snapshot(dir / "ours") == snapshot(dir / "script"));
  EXPECT_TRUE(snapshot(pair / "a") == first_before);
  EXPECT_TRUE(snapshot(pair / "b") == second_before);
  // One pair is meant to fail, in parsing an annotation of the first input. The others must end
  // with 0: the comparisons above would also hold if both programs failed alike.
  if (GetParam() == "malformed-urpc-vs-numeric-labels") {
    EXPECT_NE(ours.err.find("  File \"<corvane>/\", line 41, in init corvane\n"), std::string::npos);
    EXPECT_EQ(last_line(ours.err), "corvane: stopped at entry '000294.xml', line 41: parsing '" +
                                       (pair / "a/Annotations/000294.xml").string() + "'");
  } else {
    EXPECT_EQ(ours.exit_status, 0) << ours.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Command, RealDatasetTest,
    ::testing::Values("voc2012-original-vs-labelimg-relabel", "cvat-images-vs-cvat-video",
                      "labelimg-vs-voc2007-template", "roboflow-vs-converted",
                      "digits-vs-usascii-decl", "malformed-urpc-vs-numeric-labels",
                      "voc2007-original-vs-converted", "crlf-template-vs-repeated-height",
                      "tracking-fields-vs-insects", "helmet-decl-vs-bees-verified"),
    [](const auto& info) {
      // Test names in GoogleTest may hold only letters, digits and underscores, so the dashes of
      // the directory names are replaced; the results must stay distinct.
      std::string name = info.param;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace corvane::testing
