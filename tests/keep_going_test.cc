// -k, --keep-going end to end: a name that fails is reported and left, the
// run goes on with the next, and the dry run with -k foresees the same.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace corvane::testing {
namespace {

const std::string kCommand = CORVANE_COMMAND_PATH;
const fs::path kSourceDir = CORVANE_SOURCE_DIR;

ProcessResult corvane(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kCommand};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that report a step's failure: "corvane: line N: ...".
std::vector<std::string> failure_lines(const std::string& err) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(err))
    if (line.starts_with("corvane: line ")) found.push_back(line);
  return found;
}

std::string last_line(const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  return lines.empty() ? "" : lines.back();
}

const std::string kDoc = annotation("annotation", {object("car")});
const std::string kOther = annotation("annotation", {object("bus")});

struct Case {
  const char* what;
  // Makes the inputs a and b (and anything else) under the directory.
  std::function<void(const TempDir&)> setup;
  std::vector<std::string> args;  // before the three roots
  int exit_status;
  // The lines on stdout, in any order, and the failure lines' prefixes,
  // each "line N: entry 'x'", in the order met.
  std::set<std::string> out;
  std::vector<std::string> failures;
  // The run's last line on stderr, and the dry run's summary ending.
  std::string run_end;
  std::string dry_run_end;
  // Files of the output that must not exist.
  std::vector<std::string> absent = {};
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"nothing fails: as without the option",
       [](const TempDir& d) {
         make_dataset(d / "a", {{{"x.xml", kDoc}, {"y.xml", kDoc}}});
         make_dataset(d / "b", {{{"y.xml", kOther}}});
       },
       {},
       0,
       {"x.xml copied", "y.xml merged"},
       {},
       "",
       "; the run would complete"},
      {"a missing image of the first pass",
       [](const TempDir& d) {
         make_dataset(d / "a", {{{"x.xml", kDoc}, {"y.xml", kDoc}, {"z.xml", kDoc}}, {"x.xml"}});
         make_dataset(d / "b", {{{"y.xml", kOther}}});
       },
       {},
       1,
       {"y.xml merged", "z.xml copied"},
       {"line 34: entry 'x.xml'"},
       "corvane: 1 of 3 names failed",
       "; the run would complete with 1 name failing",
       {"Annotations/x.xml", "JPEGImages/x.jpg"}},
      {"a broken document of the second input, and a missing image of the second pass",
       [](const TempDir& d) {
         make_dataset(d / "a", {{{"x.xml", kDoc}, {"y.xml", kDoc}}});
         make_dataset(d / "b", {{{"y.xml", "<annotation"}, {"w.xml", kDoc}, {"v.xml", kDoc}},
                                {"w.xml"}});
       },
       {},
       1,
       {"x.xml copied", "v.xml copied"},
       {"line 43: entry 'y.xml'", "line 68: entry 'w.xml'"},
       "corvane: 2 of 4 names failed",
       "; the run would complete with 2 names failing",
       // The broken name's image was copied before its parse; its
       // annotation never written.
       {"Annotations/y.xml", "JPEGImages/w.jpg"}},
      {"a refused write into an input: the input is never written",
       [](const TempDir& d) {
         make_dataset(d / "a", {{{"x.xml", kDoc}, {"y.xml", kDoc}}});
         make_dataset(d / "b", {{{"y.xml", kOther}}});
         fs::create_directories(d / "out/Annotations");
         fs::create_symlink(d / "b/Annotations/y.xml", d / "out/Annotations/y.xml");
       },
       {},
       1,
       {"x.xml copied"},
       {"line 49: entry 'y.xml'"},
       "corvane: 1 of 2 names failed",
       "; the run would complete with 1 name failing"},
      {"with --splits no list is written after a failed name",
       [](const TempDir& d) {
         make_dataset(d / "a", {{{"x.xml", kDoc}, {"y.xml", kDoc}}, {"y.xml"}});
         make_dataset(d / "b", {});
       },
       {"--splits"},
       1,
       {"x.xml copied"},
       {"line 34: entry 'y.xml'"},
       "corvane: 1 of 2 names failed; no split list written",
       "; the run would complete with 1 name failing",
       {"ImageSets"}},
      {"a failure that is no name's still stops the run",
       [](const TempDir& d) {
         make_dataset(d / "a", {{{"x.xml", kDoc}}, {"x.xml"}});
         fs::create_directories(d / "b");
       },
       {},
       1,
       {},
       {"line 27"},
       "corvane: stopped at line 27: listing '",
       "; the run would stop at line 27"},
  };
  return table;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class KeepGoingTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeepGoingTest, RunAndDryRunAgree) {
  const Case& c = GetParam();
  TempDir dir;
  c.setup(dir);
  auto first_before = snapshot(dir / "a"), second_before = snapshot(dir / "b");
  std::vector<std::string> args = {"-k"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  for (const char* root : {"a", "b", "out"}) args.push_back((dir / root).string());

  std::vector<std::string> dry_args = args;
  dry_args.insert(dry_args.begin(), "-n");
  ProcessResult dry = corvane(dry_args);
  ProcessResult run = corvane(args);

  EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
  std::vector<std::string> out = lines_of(run.out);
  EXPECT_EQ(std::set<std::string>(out.begin(), out.end()), c.out) << run.out;
  EXPECT_EQ(out.size(), c.out.size());
  std::vector<std::string> failures = failure_lines(run.err);
  // A failure that is no name's is reported as without the option, by the
  // interpreter's report and the stop line.
  bool stops = c.run_end.starts_with("corvane: stopped");
  ASSERT_EQ(failures.size(), stops ? 0 : c.failures.size()) << run.err;
  for (size_t i = 0; i < failures.size(); ++i)
    EXPECT_TRUE(failures[i].starts_with("corvane: " + c.failures[i] + ": ")) << failures[i];
  if (c.run_end.empty())
    EXPECT_EQ(run.err, "");
  else if (stops)
    EXPECT_TRUE(last_line(run.err).starts_with(c.run_end)) << run.err;
  else
    EXPECT_EQ(last_line(run.err), c.run_end) << run.err;
  EXPECT_EQ(run.err.find("Traceback"), stops ? 0 : std::string::npos) << run.err;
  for (const std::string& file : c.absent) EXPECT_FALSE(fs::exists(dir / "out" / file)) << file;
  EXPECT_TRUE(snapshot(dir / "a") == first_before);
  EXPECT_TRUE(snapshot(dir / "b") == second_before);

  // The dry run foresees the run: its lines, its problems and its end.
  EXPECT_EQ(dry.exit_status, run.exit_status) << dry.err;
  EXPECT_EQ(dry.out, run.out);
  std::vector<std::string> problems = failure_lines(dry.err);
  if (stops) {
    ASSERT_FALSE(problems.empty()) << dry.err;
    EXPECT_TRUE(problems[0].starts_with("corvane: " + c.failures[0] + ": ")) << problems[0];
  } else {
    EXPECT_EQ(problems, failures) << dry.err;
  }
  EXPECT_TRUE(last_line(dry.err).starts_with("corvane: dry run: ")) << dry.err;
  EXPECT_TRUE(last_line(dry.err).ends_with(c.dry_run_end)) << dry.err;
}

INSTANTIATE_TEST_SUITE_P(Command, KeepGoingTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

// The report of a run that keeps going: each failure as it happens, and the
// totals counting and naming the failed names.
TEST(KeepGoingReportTest, RecordsEachFailedName) {
  TempDir dir;
  make_dataset(dir / "a", {{{"x.xml", kDoc}, {"y.xml", kDoc}}, {"x.xml"}});
  make_dataset(dir / "b", {});
  ProcessResult r = corvane({"-k", "--report", (dir / "r.jsonl").string(), (dir / "a").string(),
                             (dir / "b").string(), (dir / "out").string()});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  std::vector<std::string> records = lines_of(read_file(dir / "r.jsonl"));
  ASSERT_FALSE(records.empty());
  bool failure_recorded = false;
  for (const std::string& record : records)
    if (record.starts_with("{\"record\": \"failure\", \"line\": 34, \"entry\": \"x.xml\""))
      failure_recorded = true;
  EXPECT_TRUE(failure_recorded) << read_file(dir / "r.jsonl");
  EXPECT_TRUE(records.back().starts_with("{\"record\": \"totals\", \"names\": 1, \"merged\": 0, "
                                         "\"copied\": 1, "))
      << records.back();
  EXPECT_TRUE(records.back().ends_with(", \"failed\": 1, \"failed_names\": [\"x.xml\"]}"))
      << records.back();
}

// The dry run's summary with -k names the names that would fail; with
// --progress the run's summary counts them, after the line that does.
TEST(KeepGoingReportTest, DryRunSummaryAndProgressSummary) {
  TempDir dir;
  make_dataset(dir / "a", {{{"x.xml", kDoc}, {"y.xml", kDoc}}, {"x.xml"}});
  make_dataset(dir / "b", {});
  std::vector<std::string> roots = {(dir / "a").string(), (dir / "b").string(),
                                    (dir / "out").string()};
  std::vector<std::string> dry_args = {"-n", "-k", "--report", (dir / "r.jsonl").string()};
  dry_args.insert(dry_args.end(), roots.begin(), roots.end());
  ProcessResult dry = corvane(dry_args);
  EXPECT_EQ(dry.exit_status, 1) << dry.err;
  std::string summary = last_line(read_file(dir / "r.jsonl"));
  EXPECT_TRUE(summary.starts_with("{\"record\": \"summary\", ")) << summary;
  EXPECT_NE(summary.find("\"stop\": null, \"failed\": 1, \"failed_names\": [\"x.xml\"]"),
            std::string::npos)
      << summary;

  std::vector<std::string> args = {"-k", "--progress"};
  args.insert(args.end(), roots.begin(), roots.end());
  ProcessResult run = corvane(args);
  EXPECT_EQ(run.exit_status, 1) << run.err;
  std::vector<std::string> err = lines_of(run.err);
  ASSERT_GE(err.size(), 2u) << run.err;
  EXPECT_TRUE(err[err.size() - 2].ends_with("corvane: 1 of 2 names failed")) << run.err;
  // After the progress line's erasure.
  EXPECT_NE(err.back().find("\rcorvane: 1 name in "), std::string::npos) << run.err;
  EXPECT_TRUE(err.back().ends_with(": 0 merged, 1 copied; 1 failed")) << run.err;
}

// Without -k the report's records are as they were: no failure fields.
TEST(KeepGoingReportTest, WithoutTheOptionNothingChanges) {
  TempDir dir;
  make_dataset(dir / "a", {{{"x.xml", kDoc}}});
  make_dataset(dir / "b", {});
  ProcessResult r = corvane({"--report", (dir / "r.jsonl").string(), (dir / "a").string(),
                             (dir / "b").string(), (dir / "out").string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "r.jsonl").find("failed"), std::string::npos);
}

fs::path real_datasets() {
  if (const char* configured = getenv("CORVANE_VOC_REAL")) return configured;
  return kSourceDir / "../shared/voc-real";
}

// The real pair with one broken annotation: every other name is handled.
TEST(KeepGoingRealTest, MalformedPairCompletesEveryOtherName) {
  fs::path pair = real_datasets() / "malformed-urpc-vs-numeric-labels";
  if (!fs::exists(pair)) GTEST_SKIP() << pair << " is not here";
  TempDir dir;
  auto first_before = snapshot(pair / "a"), second_before = snapshot(pair / "b");
  std::set<std::string> names;
  for (const char* input : {"a", "b"})
    for (const auto& entry : fs::directory_iterator(pair / input / "Annotations"))
      names.insert(entry.path().filename().string());

  ProcessResult r = corvane({"-k", (pair / "a").string(), (pair / "b").string(),
                             (dir / "out").string()});
  EXPECT_EQ(r.exit_status, 1);
  std::vector<std::string> out = lines_of(r.out);
  EXPECT_EQ(out.size(), names.size() - 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), "000294.xml merged") +
                std::count(out.begin(), out.end(), "000294.xml copied"),
            0);
  std::vector<std::string> failures = failure_lines(r.err);
  ASSERT_EQ(failures.size(), 1u) << r.err;
  EXPECT_TRUE(failures[0].starts_with("corvane: line 41: entry '000294.xml': parsing '" +
                                      (pair / "a/Annotations/000294.xml").string() + "': "))
      << failures[0];
  EXPECT_EQ(last_line(r.err), "corvane: 1 of " + std::to_string(names.size()) + " names failed");
  // Every image is copied, the failed name's too: its copy comes before the
  // parse that fails.
  for (const std::string& name : names) {
    EXPECT_EQ(fs::exists(dir / "out/Annotations" / name), name != "000294.xml") << name;
    EXPECT_TRUE(fs::exists(dir / "out/JPEGImages" / fs::path(name).replace_extension(".jpg")))
        << name;
  }
  EXPECT_TRUE(snapshot(pair / "a") == first_before);
  EXPECT_TRUE(snapshot(pair / "b") == second_before);
}

}  // namespace
}  // namespace corvane::testing
