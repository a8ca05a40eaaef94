// --rename-class and --classes: the classes of the annotations written, in
// the run and as the dry run foresees them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace corvane::testing {
namespace {

const std::string kCommand = CORVANE_COMMAND_PATH;

ProcessResult corvane(const std::vector<std::string>& args, const std::string& directory) {
  std::vector<std::string> argv = {kCommand};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, directory);
}

// An object of this class with its box at x.
std::string at(const std::string& label, int x) {
  std::string c = std::to_string(x);
  return "<object><name>" + label + "</name><bndbox><xmin>" + c + "</xmin><ymin>2</ymin><xmax>" +
         c + "</xmax><ymax>4</ymax></bndbox></object>";
}

std::string doc(const std::vector<std::string>& objects) { return annotation("annotation", objects); }

std::string count_field(const char* key, long value) {
  return "\"" + std::string(key) + "\": " + std::to_string(value);
}

TEST(RenameTest, TheRunWritesWhatTheDryRunForesees) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> first, second;  // entry -> document
    std::map<std::string, std::string> written;        // entry -> document as written
    long renamed, rewritten;
    std::vector<std::string> lines;  // on stderr, in both worlds (the dry run's with "would")
  };
  const std::vector<Case> cases = {
      {"merged: both documents' objects",
       {"--rename-class", "dog=Dog"},
       {{"x.xml", doc({at("dog", 1)})}},
       {{"x.xml", doc({at("dog", 5), at("cat", 6)})}},
       {{"x.xml", doc({at("Dog", 1), at("Dog", 5), at("cat", 6)})}},
       2, 0, {}},
      {"copied from either input, and written as the merge writes",
       {"--rename-class=dog=Dog"},
       {{"y.xml", "<?xml version='1.0' encoding='UTF-8'?>\n" + doc({at("dog", 1)})}},
       {{"z.xml", doc({at("cat", 1), at("dog", 2)})}},
       {{"y.xml", doc({at("Dog", 1)})}, {"z.xml", doc({at("cat", 1), at("Dog", 2)})}},
       2, 2, {}},
      {"a reference spells the class",
       {"--rename-class", "dog=Dog"},
       {{"y.xml", doc({at("d&#111;g", 1)})}},
       {},
       {{"y.xml", doc({at("Dog", 1)})}},
       1, 1, {}},
      {"a processing instruction splits the class, with no declaration before it",
       {"--rename-class", "dog=Dog"},
       {{"y.xml", doc({at("d<?x?>og", 1)})}},
       {},
       {{"y.xml", doc({at("Dog", 1)})}},
       1, 1, {}},
      {"exact: no stripping, no case folding",
       {"--rename-class", "dog=Dog"},
       {{"y.xml", doc({at(" dog", 1), at("DOG", 2), at("dogs", 3)})}},
       {},
       {{"y.xml", doc({at(" dog", 1), at("DOG", 2), at("dogs", 3)})}},
       0, 0, {"corvane: --rename-class dog=Dog renamed nothing: no object's class is 'dog'"}},
      {"one step: a=b and b=c",
       {"--rename-class", "a=b", "--rename-class", "b=c"},
       {{"x.xml", doc({at("a", 1), at("b", 2)})}},
       {{"x.xml", doc({at("c", 3)})}},
       {{"x.xml", doc({at("b", 1), at("c", 2), at("c", 3)})}},
       2, 0, {"corvane: classes 'b' and 'c' are one class 'c' now ('c' was a class already)"}},
      {"rename first, then --drop-repeats compares",
       {"--drop-repeats", "--rename-class", "dog=Dog"},
       {{"x.xml", doc({at("Dog", 1)})}},
       {{"x.xml", doc({at("dog", 1), at("dog", 2)})}},
       {{"x.xml", doc({at("Dog", 1), at("Dog", 2)})}},
       2, 0, {"corvane: classes 'dog' and 'Dog' are one class 'Dog' now ('Dog' was a class already)"}},
      {"two into one, and one unused",
       {"--rename-class", "dog=pet", "--rename-class", "cat=pet", "--rename-class", "cow=ox"},
       {{"x.xml", doc({at("dog", 1)})}},
       {{"x.xml", doc({at("cat", 1)})}},
       {{"x.xml", doc({at("pet", 1), at("pet", 1)})}},
       2, 0,
       {"corvane: --rename-class cow=ox renamed nothing: no object's class is 'cow'",
        "corvane: classes 'dog' and 'cat' are one class 'pet' now"}},
      {"UTF-8 names, written as the writer writes them",
       {"--rename-class", "caf\xC3\xA9=c\xC3\xA2ne"},
       {{"y.xml", doc({at("caf\xC3\xA9", 1)})}},
       {},
       {{"y.xml", doc({at("c&#226;ne", 1)})}},
       1, 1, {}},
      {"only an object's own first name child",
       {"--rename-class", "dog=Dog"},
       {{"x.xml", doc({"<part><name>dog</name></part>",
                       "<object><name>cat</name><name>dog</name><part><name>dog</name></part></object>"})}},
       {{"x.xml", doc({"<object><name>dog</name></object>"})}},
       {{"x.xml", doc({"<part><name>dog</name></part>",
                       "<object><name>cat</name><name>dog</name><part><name>dog</name></part></object>",
                       "<object><name>Dog</name></object>"})}},
       1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    make_dataset(dir / "a", {c.first});
    make_dataset(dir / "b", {c.second});
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), c.args.begin(), c.args.end());
      for (const char* root : {"a", "b", "out"}) args.push_back(root);
      return corvane(args, dir.path().string());
    };
    ProcessResult dry = with({"-n", "--report", "dry.jsonl"});
    ProcessResult run = with({"--progress", "--report", "run.jsonl"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    for (const auto& [entry, written] : c.written)
      EXPECT_EQ(read_file(dir / "out/Annotations" / entry), written) << entry;
    EXPECT_TRUE(run.err.ends_with("; " + std::to_string(c.renamed) +
                                  (c.renamed == 1 ? " object renamed\n" : " objects renamed\n")))
        << run.err;
    std::string run_report = read_file(dir / "run.jsonl");
    EXPECT_EQ(lines_with(run_report, count_field("renamed", c.renamed) + ", " +
                                         count_field("rewritten", c.rewritten))
                  .size(),
              1u)
        << run_report;
    EXPECT_EQ(lines_with(run_report, "\"rewritten\": true").size(),
              static_cast<size_t>(c.rewritten));
    for (const std::string& line : c.lines) EXPECT_NE(run.err.find(line + "\n"), std::string::npos) << line;

    // The forecast: the same lines, counts and records.
    EXPECT_EQ(dry.exit_status, 0) << dry.err;
    EXPECT_EQ(dry.out, run.out);
    std::string dry_report = read_file(dir / "dry.jsonl");
    for (const char* record : {"{\"record\": \"rename\"", "{\"record\": \"classes_joined\"",
                               "\"rewritten\": true"})
      EXPECT_EQ(lines_with(dry_report, record), lines_with(run_report, record)) << record;
    EXPECT_EQ(lines_with(dry_report, count_field("renamed", c.renamed) + ", " +
                                         count_field("rewritten", c.rewritten))
                  .size(),
              1u)
        << dry_report;
    EXPECT_NE(dry.err.find("; " + std::to_string(c.renamed) +
                           (c.renamed == 1 ? " object renamed;" : " objects renamed;")),
              std::string::npos)
        << dry.err;
    for (std::string line : c.lines) {
      for (auto [now, then] : {std::pair{" renamed nothing", " would rename nothing"},
                               std::pair{" are one class", " would be one class"}})
        if (size_t p = line.find(now); p != std::string::npos) line.replace(p, strlen(now), then);
      EXPECT_NE(dry.err.find(line + "\n"), std::string::npos) << line << "\n" << dry.err;
    }
  }
}

// A copied annotation with no renamed class stays a byte copy, mode and
// all, even where its bytes had to be parsed to tell; one with a renamed
// class is written anew.
TEST(RenameTest, ACopyWithoutRenamedClassesStaysByteForByte) {
  TempDir dir;
  const std::string odd = "<?xml version=\"1.0\"?>\n<!-- dog -->\n<annotation>\r\n  <object>"
                          "<name>cat &amp; mouse</name></object>\n</annotation>  \n";
  const std::string has_dog = "<annotation>\n  <object><name>dog</name></object>\n</annotation>\n";
  make_dataset(dir / "a", {{{"odd.xml", odd}, {"plain.xml", doc({at("cat", 1)})}, {"dog.xml", has_dog}}});
  make_dataset(dir / "b", {});
  for (const char* entry : {"odd.xml", "plain.xml", "dog.xml"})
    ASSERT_EQ(chmod((dir / "a/Annotations" / entry).c_str(), 0600), 0);
  ProcessResult run = corvane({"--rename-class", "dog=Dog", "a", "b", "out"}, dir.path().string());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  struct stat status;
  for (const char* entry : {"odd.xml", "plain.xml"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(read_file(dir / "out/Annotations" / entry), read_file(dir / "a/Annotations" / entry));
    ASSERT_EQ(stat((dir / "out/Annotations" / entry).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(read_file(dir / "out/Annotations/dog.xml"),
            "<annotation>\n  <object><name>Dog</name></object>\n</annotation>");
  ASSERT_EQ(stat((dir / "out/Annotations/dog.xml").c_str(), &status), 0);
  EXPECT_NE(status.st_mode & 07777, 0600u);
}

// A copy that cannot be parsed fails at its copy's line, with the parse's
// exception, in the run and in the dry run alike.
TEST(RenameTest, AFailedParseOfACopyStopsAtTheCopy) {
  TempDir dir;
  make_dataset(dir / "a", {{{"bad.xml", "<annotation><object><name>dog</name></object>"}}});
  make_dataset(dir / "b", {});
  ProcessResult run = corvane({"--rename-class", "dog=Dog", "a", "b", "out"}, dir.path().string());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("ParseError: no element found: line 1, column 45\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("corvane: stopped at entry 'bad.xml', line 54: copying "), std::string::npos)
      << run.err;
  ProcessResult dry =
      corvane({"-n", "--rename-class", "dog=Dog", "a", "b", "out2"}, dir.path().string());
  EXPECT_EQ(dry.exit_status, 1);
  EXPECT_NE(dry.err.find("corvane: line 54: entry 'bad.xml': copying "), std::string::npos) << dry.err;
  EXPECT_NE(dry.err.find("ParseError: no element found: line 1, column 45\n"), std::string::npos)
      << dry.err;
}

// A copy written renamed is refused onto an input's file, as a merged
// write is, in the run and in the dry run.
TEST(RenameTest, ARenamedCopyIsNeverWrittenIntoAnInput) {
  TempDir dir;
  const std::string source = doc({at("dog", 1)});
  make_dataset(dir / "a", {{{"x.xml", source}}});
  make_dataset(dir / "b", {});
  fs::create_directories(dir / "out/Annotations");
  fs::create_symlink("../../a/Annotations/x.xml", dir / "out/Annotations/x.xml");
  const std::string refusal =
      "ValueError: output file 'out/Annotations/x.xml' is input file 'a/Annotations/x.xml'\n";
  ProcessResult dry = corvane({"-n", "--rename-class", "dog=Dog", "a", "b", "out"}, dir.path().string());
  EXPECT_EQ(dry.exit_status, 1);
  EXPECT_NE(dry.err.find("corvane: line 54: entry 'x.xml': copying 'a/Annotations/x.xml' to "
                         "'out/Annotations/x.xml': " + refusal),
            std::string::npos)
      << dry.err;
  ProcessResult run = corvane({"--rename-class", "dog=Dog", "a", "b", "out"}, dir.path().string());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find(refusal + "corvane: stopped at entry 'x.xml', line 54: copying "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(dir / "a/Annotations/x.xml"), source);
}

// --splits: per-class lists are named for the classes as written.
TEST(RenameTest, PerClassListsUseTheNewNames) {
  TempDir dir;
  make_dataset(dir / "a", {{{"x.xml", doc({at("dog", 1)})}, {"y.xml", doc({at("cat", 1)})}}});
  make_dataset(dir / "b", {{{"x.xml", doc({at("cat", 2)})}, {"z.xml", doc({at("dog", 2)})}}});
  write_file(dir / "a/ImageSets/Main/trainval.txt", "x\ny\n");
  write_file(dir / "a/ImageSets/Main/dog_trainval.txt", "x  1\ny -1\n");
  write_file(dir / "b/ImageSets/Main/trainval.txt", "x\nz\n");
  std::vector<std::string> args = {"--splits", "--rename-class", "dog=Dog", "--report", "",
                                   "a", "b", "out"};
  args[4] = "dry.jsonl";
  std::vector<std::string> dry_args = args;
  dry_args.insert(dry_args.begin(), "-n");
  ProcessResult dry = corvane(dry_args, dir.path().string());
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  args[4] = "run.jsonl";
  ProcessResult run = corvane(args, dir.path().string());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file(dir / "out/ImageSets/Main/Dog_trainval.txt"), "x 1\ny -1\nz 1\n");
  EXPECT_EQ(read_file(dir / "out/ImageSets/Main/cat_trainval.txt"), "x 1\ny 1\nz -1\n");
  EXPECT_FALSE(fs::exists(dir / "out/ImageSets/Main/dog_trainval.txt"));
  EXPECT_EQ(lines_with(read_file(dir / "dry.jsonl"), "{\"record\": \"list\""),
            lines_with(read_file(dir / "run.jsonl"), "{\"record\": \"list\""));
}

// --classes FILE: its lines as --rename-class options, refusals named by
// line.
TEST(RenameTest, ClassesFile) {
  TempDir dir;
  make_dataset(dir / "a", {{{"x.xml", doc({at("dog", 1), at("cat", 2), at("#c", 3)})}}});
  make_dataset(dir / "b", {});
  write_file(dir / "classes.txt", "# dog and cat\r\ndog=Dog\r\n\r\n  \ncat=Cat=1\n");
  ProcessResult run = corvane({"--classes", "classes.txt", "--rename-class", "#c=C", "a", "b", "out"},
                              dir.path().string());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file(dir / "out/Annotations/x.xml"), doc({at("Dog", 1), at("Cat=1", 2), at("C", 3)}));

  struct Refused {
    std::string file;
    std::string refusal;
  };
  const std::vector<Refused> refused = {
      {"dog=Dog\ncat\n", "classes file 'bad.txt' line 2: no '=' in 'cat'"},
      {"=Dog\n", "classes file 'bad.txt' line 1: empty OLD in '=Dog'"},
      {"dog=\r\n", "classes file 'bad.txt' line 1: empty NEW in 'dog='"},
      {"dog=Dog\ndog=DOG\n", "class 'dog' renamed both to 'Dog' and to 'DOG'"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.refusal);
    write_file(dir / "bad.txt", r.file);
    ProcessResult p = corvane({"--classes=bad.txt", "a", "b", "out2"}, dir.path().string());
    EXPECT_EQ(p.exit_status, 2);
    EXPECT_EQ(p.err, "corvane: " + r.refusal +
                         "\nusage: corvane [OPTION]... [--] FROM_1_DIR FROM_2_DIR TO_DIR\n");
    EXPECT_FALSE(fs::exists(dir / "out2"));
  }
  ProcessResult missing = corvane({"--classes", "none.txt", "a", "b", "out2"}, dir.path().string());
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_TRUE(missing.err.starts_with(
      "corvane: cannot read classes file 'none.txt': No such file or directory\n"))
      << missing.err;
}

// --- the real pairs --------------------------------------------------------------------

fs::path real_pairs() {
  const char* configured = getenv("CORVANE_VOC_REAL");
  return configured ? fs::path(configured) : fs::path(CORVANE_SOURCE_DIR) / "../shared/voc-real";
}

// The class counts of a `classes` record of input <input>.
std::map<std::string, long> classes_of(const std::string& report, int input) {
  std::map<std::string, long> counts;
  for (const std::string& line :
       lines_with(report, "{\"record\": \"classes\", \"input\": " + std::to_string(input))) {
    static const std::regex one("\\{\"name\": \"([^\"\\\\]*)\", \"count\": ([0-9]+)\\}");
    for (std::sregex_iterator i(line.begin(), line.end(), one), end; i != end; ++i)
      counts[(*i)[1]] = std::stol((*i)[2]);
  }
  return counts;
}

// Each real pair with its most frequent class of each input renamed: the
// dry run foresees what the run does, every copied annotation that holds
// none is its source byte for byte, and the output holds the new names
// where the inputs held the old.
TEST(RenameTest, TheRealPairs) {
  fs::path root = real_pairs();
  if (!fs::exists(root)) GTEST_SKIP() << root << " is not here";
  size_t pairs = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    fs::path pair = entry.path();
    if (!fs::is_directory(pair / "a")) continue;
    SCOPED_TRACE(pair.filename().string());
    TempDir dir;
    std::string a = (pair / "a").string(), b = (pair / "b").string();
    corvane({"-n", "--report", "inventory.jsonl", a, b, "unused"}, dir.path().string());
    std::string inventory = read_file(dir / "inventory.jsonl");
    std::map<std::string, long> before;
    std::vector<std::string> args;
    std::set<std::string> chosen;
    for (int input : {1, 2}) {
      std::map<std::string, long> counts = classes_of(inventory, input);
      auto most = std::max_element(counts.begin(), counts.end(),
                                   [](auto& x, auto& y) { return x.second < y.second; });
      if (most == counts.end() || !chosen.insert(most->first).second) continue;
      args.push_back("--rename-class=" + most->first + "=renamed " + most->first);
    }
    for (int input : {1, 2})
      for (const auto& [name, count] : classes_of(inventory, input)) before[name] += count;
    std::vector<std::string> dry_args = {"-n", "--report", "dry.jsonl"}, run_args = {"--report", "run.jsonl"};
    for (auto* list : {&dry_args, &run_args}) {
      list->insert(list->end(), args.begin(), args.end());
      list->insert(list->end(), {a, b, "out"});
    }
    ProcessResult dry = corvane(dry_args, dir.path().string());
    ProcessResult run = corvane(run_args, dir.path().string());
    EXPECT_EQ(dry.exit_status, run.exit_status) << dry.err << run.err;
    if (run.exit_status != 0) continue;  // the pair whose merge stops
    ++pairs;
    std::string dry_report = read_file(dir / "dry.jsonl"), run_report = read_file(dir / "run.jsonl");
    for (const char* record : {"{\"record\": \"rename\"", "{\"record\": \"classes_joined\"",
                               "\"rewritten\": true"})
      EXPECT_EQ(lines_with(dry_report, record), lines_with(run_report, record)) << record;
    // Every copy not rewritten is its source.
    static const std::regex copied(
        "\"name\": \"([^\"]*)\", \"action\": \"copied\", \"inputs\": \\[([12])\\]");
    size_t byte_copies = 0;
    for (const std::string& line : lines_with(run_report, "\"action\": \"copied\"")) {
      if (line.find("\"rewritten\": true") != std::string::npos) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, copied)) << line;
      fs::path source = pair / (m[2] == "1" ? "a" : "b") / "Annotations" / m[1].str();
      EXPECT_EQ(read_file(dir / "out/Annotations" / m[1].str()), read_file(source)) << source;
      ++byte_copies;
    }
    EXPECT_GT(byte_copies + lines_with(run_report, "\"rewritten\": true").size() +
                  lines_with(run_report, "\"action\": \"merged\"").size(),
              0u);
    // The output's classes: each old one's objects under the new name (an
    // object whose name has white space around it is no exact match).
    make_dataset(dir / "empty", {});
    corvane({"-n", "--report", "after.jsonl", "out", "empty", "unused"},
            dir.path().string());
    std::map<std::string, long> after = classes_of(read_file(dir / "after.jsonl"), 1);
    for (const std::string& option : args) {
      std::string old_name = option.substr(15, option.find('=', 15) - 15);
      std::string new_name = "renamed " + old_name;
      std::smatch m;
      std::regex objects("\"from\": \"" + std::regex_replace(old_name, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                         "\", \"to\": \"[^\"]*\", \"objects\": ([0-9]+)");
      ASSERT_TRUE(std::regex_search(run_report, m, objects)) << old_name;
      long renamed = std::stol(m[1]);
      EXPECT_GT(renamed, 0) << old_name;
      EXPECT_EQ(after[new_name], renamed) << new_name;
      EXPECT_EQ(after[old_name] + after[new_name], before[old_name]) << old_name;
    }
  }
  EXPECT_GE(pairs, 8u);
}

}  // namespace
}  // namespace corvane::testing
