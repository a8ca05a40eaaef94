// --drop-repeats: which objects of the second input's document a merge
// leaves out, in the run and as the dry run foresees it.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace corvane::testing {
namespace {

const std::string kCommand = CORVANE_COMMAND_PATH;
const fs::path kSourceDir = CORVANE_SOURCE_DIR;

ProcessResult corvane(const std::vector<std::string>& args, const std::string& directory = "") {
  std::vector<std::string> argv = {kCommand};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, directory);
}

// An object with its class and the four texts of its box.
std::string boxed(const std::string& name, const std::string& xmin, const std::string& ymin,
                  const std::string& xmax, const std::string& ymax) {
  return "<object><name>" + name + "</name><bndbox><xmin>" + xmin + "</xmin><ymin>" + ymin +
         "</ymin><xmax>" + xmax + "</xmax><ymax>" + ymax + "</ymax></bndbox></object>";
}

// A drop as the run's "dropped" record and the dry run's note both end:
// the object, the one it repeats, and the overlap.
std::vector<std::string> drops(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    size_t at = line.find("\"object\": ");
    found.push_back(at == std::string::npos ? line : line.substr(at));
  }
  return found;
}

TEST(DropRepeatsTest, TheRunLeavesOutWhatTheDryRunForesees) {
  const std::string car = boxed("car", "1", "2", "3", "4");
  struct Case {
    const char* what;
    std::vector<std::string> args;  // the option
    std::vector<std::string> first, second;
    std::vector<size_t> kept;       // of `second`, in order
  };
  const std::vector<Case> cases = {
      {"without the option every object is appended", {}, {car}, {car, car}, {0, 1}},
      {"the same box", {"--drop-repeats"}, {car}, {car, boxed("car", "5", "6", "7", "8")}, {1}},
      {"compared as numbers", {"--drop-repeats"}, {boxed("car", "48", "2", "3e2", "4")},
       {boxed("car", "48.0", "2.00", "300", "+4")}, {}},
      {"white space around the texts", {"--drop-repeats"}, {car},
       {boxed("\n car ", " 1", "2\n", "\t3", "4 ")}, {}},
      {"another class", {"--drop-repeats"}, {car}, {boxed("bus", "1", "2", "3", "4")}, {0}},
      {"class names match exactly", {"--drop-repeats"}, {car}, {boxed("Car", "1", "2", "3", "4")},
       {0}},
      {"one coordinate differs", {"--drop-repeats"}, {car}, {boxed("car", "1", "2", "3", "5")},
       {0}},
      {"every repeat of the same object", {"--drop-repeats"}, {car}, {car, car, car}, {}},
      {"no box", {"--drop-repeats"}, {"<object><name>car</name></object>"},
       {"<object><name>car</name></object>"}, {0}},
      {"a coordinate that is no number", {"--drop-repeats"}, {boxed("car", "1", "2", "3", "x")},
       {boxed("car", "1", "2", "3", "x")}, {0}},
      {"hexadecimal is no number", {"--drop-repeats"}, {boxed("car", "48", "2", "3", "4")},
       {boxed("car", "0x30", "2", "3", "4"), boxed("car", "48", "2", "3", "0x1p2")}, {0, 1}},
      {"no name", {"--drop-repeats"}, {car},
       {"<object><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax></bndbox>"
        "</object>"},
       {0}},
      {"a name empty once stripped is no class", {"--drop-repeats"},
       {boxed(" ", "1", "2", "3", "4"), boxed("\n", "1", "2", "3", "4")},
       {boxed("\t", "1", "2", "3", "4"), boxed(" ", "1", "2", "3", "4")}, {0, 1}},
      {"the first child of a tag counts, and only a direct one", {"--drop-repeats"}, {car},
       {"<object><name>car</name><name>bus</name><bndbox><xmin>1</xmin><ymin>2</ymin>"
        "<xmax>3</xmax><ymax>4</ymax><xmax>9</xmax></bndbox></object>",
        "<object><part><name>car</name></part><bndbox><xmin>1</xmin><ymin>2</ymin>"
        "<xmax>3</xmax><ymax>4</ymax></bndbox></object>"},
       {1}},
      {"not compared with the second's own", {"--drop-repeats"}, {},
       {car, car}, {0, 1}},
      {"IoU 0.8 at 0.5", {"--drop-repeats=0.5"}, {boxed("dog", "0", "0", "10", "10")},
       {boxed("dog", "0", "0", "10", "8"), boxed("dog", "5", "0", "15", "10")}, {1}},
      {"IoU 1 keeps all but the same box", {"--drop-repeats=1"},
       {boxed("dog", "0", "0", "10", "10")},
       {boxed("dog", "0", "0", "10", "9.99"), boxed("dog", "0.0", "0", "10", "10")}, {0}},
      {"IoU 0 drops every box of the class", {"--drop-repeats=0"},
       {boxed("dog", "0", "0", "1", "1")},
       {boxed("dog", "50", "50", "60", "60"), boxed("cat", "0", "0", "1", "1")}, {1}},
      {"the last --drop-repeats counts", {"--drop-repeats=0.1", "--drop-repeats"},
       {boxed("dog", "0", "0", "10", "10")}, {boxed("dog", "0", "0", "10", "8")}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    make_dataset(dir / "a", {{{"x.xml", annotation("annotation", c.first)}}});
    make_dataset(dir / "b", {{{"x.xml", annotation("annotation", c.second)}}});
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), c.args.begin(), c.args.end());
      for (const char* root : {"a", "b", "out"}) args.push_back(root);
      return corvane(args, dir.path().string());
    };
    ProcessResult run = with({"--progress", "--report", "run.jsonl"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "x.xml merged\n");
    std::vector<std::string> merged = c.first;
    for (size_t kept : c.kept) merged.push_back(c.second[kept]);
    EXPECT_EQ(read_file(dir / "out/Annotations/x.xml"), annotation("annotation", merged));

    size_t dropped = c.second.size() - c.kept.size();
    std::string summary_end =
        c.args.empty() ? " not copied\n"
                       : "; " + std::to_string(dropped) +
                             (dropped == 1 ? " repeated object dropped\n"
                                           : " repeated objects dropped\n");
    EXPECT_TRUE(run.err.ends_with(summary_end)) << run.err;
    std::string run_report = read_file(dir / "run.jsonl");
    std::vector<std::string> records = lines_with(run_report, "{\"record\": \"dropped\"");
    EXPECT_EQ(records.size(), dropped);
    EXPECT_EQ(lines_with(run_report, "\"dropped\": " + std::to_string(dropped) + ",").size(),
              c.args.empty() ? 0u : 1u);

    ProcessResult dry = with({"-n", "--report", "dry.jsonl"});
    EXPECT_EQ(dry.exit_status, 0) << dry.err;
    if (c.what == std::string("a name empty once stripped is no class"))
      EXPECT_EQ(dry.err.find("repeats one of the first input's"), std::string::npos) << dry.err;
    EXPECT_EQ(dry.out, run.out);
    std::string dry_report = read_file(dir / "dry.jsonl");
    std::vector<std::string> notes =
        lines_with(dry_report, "\"kind\": \"repeated objects dropped\"");
    EXPECT_EQ(drops(notes), drops(records));
    EXPECT_EQ(dry.err.find("repeated object") != std::string::npos &&
                  dry.err.find(" dropped; the run would complete\n") != std::string::npos,
              !c.args.empty())
        << dry.err;
    if (!c.args.empty())
      EXPECT_NE(dry.err.find(", " + std::to_string(dropped) +
                             (dropped == 1 ? " repeated object dropped;"
                                           : " repeated objects dropped;")),
                std::string::npos)
          << dry.err;
  }
}

TEST(DropRepeatsTest, TheNoteNamesTheObjectAndTheOneItRepeats) {
  TempDir dir;
  make_dataset(dir / "a", {{{"x.xml", annotation("annotation", {boxed("dog", "0", "0", "10", "10")})}}});
  make_dataset(dir / "b", {{{"x.xml", annotation("annotation", {boxed("dog", "0", "0", "10", "8")})}}});
  ProcessResult dry = corvane({"-n", "--drop-repeats=0.75", "a", "b", "out"}, dir.path().string());
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_NE(dry.err.find("corvane: note: 'b/Annotations/x.xml': object 'dog' (0, 0, 10, 8) is "
                         "dropped: it repeats object 'dog' (0, 0, 10, 10) of the first input's "
                         "(IoU 0.8)\n"),
            std::string::npos)
      << dry.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A per-class list is made from the documents as written: the one object
// of the class left, difficult, makes the image a difficult one.
TEST(DropRepeatsTest, PerClassListsAreMadeFromWhatIsWritten) {
  auto document = [](const char* difficult) {
    return annotation("annotation", {std::string("<object><name>car</name><difficult>") +
                                     difficult +
                                     "</difficult><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>3"
                                     "</xmax><ymax>4</ymax></bndbox></object>"});
  };
  for (bool dropping : {false, true}) {
    SCOPED_TRACE(dropping);
    TempDir dir;
    make_dataset(dir / "a", {{{"x.xml", document("1")}}});
    make_dataset(dir / "b", {{{"x.xml", document("0")}}});
    write_file(dir / "a/ImageSets/Main/trainval.txt", "x\n");
    write_file(dir / "a/ImageSets/Main/car_trainval.txt", "x  1\n");
    std::vector<std::string> args = {"--splits", "a", "b", "out"};
    if (dropping) args.insert(args.begin(), "--drop-repeats");
    ProcessResult dry = corvane([&] {
      auto dry_args = args;
      dry_args.insert(dry_args.begin(), "-n");
      return dry_args;
    }(), dir.path().string());
    EXPECT_EQ(dry.exit_status, 0) << dry.err;
    ProcessResult run = corvane(args, dir.path().string());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    std::string list = read_file(dir / "out/ImageSets/Main/car_trainval.txt");
    EXPECT_TRUE(list.starts_with("x ")) << list;
    EXPECT_TRUE(list.ends_with(dropping ? " 0\n" : " 1\n")) << list;
  }
}

TEST(DropRepeatsTest, RefusedValues) {
  for (const char* value : {"", "2", "-0.1", "1.5", "x", "0.5x", "nan", "inf", "0x1", " 0.5"}) {
    SCOPED_TRACE(value);
    TempDir dir;
    ProcessResult r =
        corvane({std::string("--drop-repeats=") + value, "a", "b", "out"}, dir.path().string());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, std::string("corvane: option '--drop-repeats' needs an IOU from 0 to 1, not '") +
                         value + "'\nusage: corvane [OPTION]... [--] FROM_1_DIR FROM_2_DIR TO_DIR\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// --- the real pair --------------------------------------------------------------------

fs::path real_pair() {
  const char* configured = getenv("CORVANE_VOC_REAL");
  return fs::path(configured ? configured : (kSourceDir / "../shared/voc-real").string()) /
         "voc2012-original-vs-labelimg-relabel";
}

size_t objects_written(const fs::path& root) {
  size_t count = 0;
  for (const auto& [path, content] : snapshot(root / "Annotations"))
    for (size_t at = content.find("<object>"); at != std::string::npos;
         at = content.find("<object>", at + 1))
      ++count;
  return count;
}

TEST(DropRepeatsTest, TheRealRelabelAppends70ObjectsFewer) {
  fs::path pair = real_pair();
  if (!fs::exists(pair)) GTEST_SKIP() << pair << " is not here";
  TempDir dir;
  std::string a = (pair / "a").string(), b = (pair / "b").string();
  ProcessResult plain = corvane({"-q", a, b, (dir / "plain").string()});
  ProcessResult dropping =
      corvane({"--progress", "--drop-repeats", a, b, (dir / "dropping").string()});
  ProcessResult dry = corvane({"-n", "--drop-repeats", a, b, (dir / "dry").string()});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  ASSERT_EQ(dropping.exit_status, 0) << dropping.err;
  EXPECT_EQ(dropping.out, plain.out);
  EXPECT_EQ(objects_written(dir / "plain") - objects_written(dir / "dropping"), 70u);
  EXPECT_TRUE(dropping.err.ends_with("; 70 repeated objects dropped\n")) << dropping.err;
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_NE(dry.err.find(", 70 repeated objects dropped; the run would complete\n"),
            std::string::npos)
      << dry.err;
  // The copies are the plain run's.
  auto plain_files = snapshot(dir / "plain"), dropping_files = snapshot(dir / "dropping");
  EXPECT_EQ(plain_files.size(), dropping_files.size());
  size_t differ = 0;
  for (const auto& [path, content] : plain_files) differ += dropping_files[path] != content;
  EXPECT_LE(differ, 25u);
}

}  // namespace
}  // namespace corvane::testing
