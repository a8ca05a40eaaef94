// The pieces that tell how a run goes: the JSON Lines text, the progress
// line and the summary, and where a report file may be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include "observe/account.h"
#include "notes/class_inventory.h"
#include "observe/json_lines.h"
#include "observe/progress_line.h"
#include "observe/report_file.h"
#include "tests/support/files.h"

namespace corvane::command::observe {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;

// The output has to be valid JSON for any bytes a file name may hold, and still let a reader get
// those bytes back.
TEST(JsonLinesTest, StringsKeepEveryByte) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"x.xml", R"("x.xml")"},
      {"say \"hi\"\\now", R"("say \"hi\"\\now")"},
      {"tab\tline\ncr\r", R"("tab\tline\ncr\r")"},
      {std::string("nul\0bell\x07" "del\x7f", 13), R"("nul\u0000bell\u0007del\u007f")"},
      // Well-formed UTF-8 stays as it is: 2, 3 and 4 bytes.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\""},
      {"\xef\xbf\xbf \xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf \xf4\x8f\xbf\xbf\""},
      // Any other byte is U+DC00 + the byte.
      {"latin1 \xe9t\xe9", R"("latin1 \udce9t\udce9")"},
      {"\x80\xbf", R"("\udc80\udcbf")"},
      {"\xc0\x80 \xc1\xbf", R"("\udcc0\udc80 \udcc1\udcbf")"},       // overlong
      {"\xe0\x80\x80", R"("\udce0\udc80\udc80")"},                     // overlong
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},                     // a surrogate
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},           // past U+10FFFF
      {"\xf5\x80", R"("\udcf5\udc80")"},
      {"cut \xe2\x82", R"("cut \udce2\udc82")"},                       // cut short
      {"\xc3\xa9\xc3", "\"\xc3\xa9\\udcc3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    // The function appends to what the string holds, quotes included, so a record can be built up
    // in one buffer.
    append_json_string(out, c.bytes);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonLinesTest, RecordsAreOneLineWithTheirFieldsInOrder) {
  // The array is built first and handed to the record as finished JSON text.
  JsonArray files;
  files.text("o/JPEGImages/x.jpg").text("o/Annotations/x.xml");
  // Fields appear in the order of the calls. raw() puts its text in without quotes or escapes, so
  // the caller must pass valid JSON. seconds() rounds to three places, 1.23456 to 1.235, and
  // line() closes the object and adds the newline.
  std::string line = json_record("name")
                         .text("name", "x.xml")
                         .numbers("inputs", {1, 2})
                         .raw("files", files.json())
                         .number("line", 34)
                         .null("entry")
                         .boolean("complete", false)
                         .seconds("seconds", 1.23456)
                         .line();
  EXPECT_EQ(line,
            R"({"record": "name", "name": "x.xml", "inputs": [1, 2], "files": )"
            R"(["o/JPEGImages/x.jpg", "o/Annotations/x.xml"], "line": 34, "entry": null, )"
            R"("complete": false, "seconds": 1.235})" "\n");
}

// A clock the test moves, and a terminal that keeps each write apart.
struct FakeTerminal {
  double now = 0;
  std::vector<std::string> writes;
  ProgressLine line{[this] { return now; }, [this](std::string_view s) { writes.emplace_back(s); },
                    80};

  std::vector<std::string> take() { return std::exchange(writes, {}); }
};

using Writes = std::vector<std::string>;

std::string blank(long handled, long total, double seconds, int width = 80) {
  return "\r" + std::string(ProgressLine::text(handled, total, seconds, width).size(), ' ') + "\r";
}

TEST(ProgressLineTest, UpdatedAtMostTenTimesASecondAndDrawnAgainAfterOtherText) {
  FakeTerminal t;
  t.line.erase();  // not started: nothing to erase
  t.line.advance();
  EXPECT_EQ(t.take(), Writes{});
  t.line.start(100);
  const std::string first = ProgressLine::text(0, 100, 0, 80);
  EXPECT_EQ(t.take(), Writes{"\r" + first});
  t.now = 0.05;
  t.line.advance();
  EXPECT_EQ(t.take(), Writes{}) << "brought up to date sooner than a tenth of a second";
  t.now = 0.5;
  t.line.advance();
  const std::string second = ProgressLine::text(2, 100, 0.5, 80);
  EXPECT_EQ(t.take(), Writes{"\r" + second});
  // Erased for a name's line, and drawn again as it was at once after it,
  // however soon.
  t.line.erase();
  t.now = 0.51;
  t.line.advance();
  EXPECT_EQ(t.take(), (Writes{blank(2, 100, 0.5), "\r" + second}));
  // Erased twice: one erasure.
  t.line.erase();
  t.line.erase();
  EXPECT_EQ(t.take(), Writes{blank(2, 100, 0.5)});
  // Other text of ours: in one write, the line erased above it and drawn
  // again under it, brought up to date when due.
  t.now = 1.0;
  t.line.advance();
  t.take();
  t.now = 1.5;
  t.line.write_above("corvane: note: one\ncorvane: note: two\n");
  const std::string third = ProgressLine::text(4, 100, 1.5, 80);
  EXPECT_EQ(t.take(), Writes{blank(4, 100, 1.0) + "corvane: note: one\ncorvane: note: two\n\r" +
                             third});
  // Many names within one interval: no drawing.
  for (int i = 0; i < 96; ++i) {
    t.now += 0.0001;
    t.line.advance();
  }
  EXPECT_EQ(t.take(), Writes{});
  EXPECT_EQ(t.line.handled(), 100);
}

TEST(ProgressLineTest, TextBeforeTheStartIsWrittenAlone) {
  FakeTerminal t;
  t.line.write_above("corvane: line 26: ...\n");
  EXPECT_EQ(t.take(), Writes{"corvane: line 26: ...\n"});
}

TEST(ProgressLineTest, AShorterLineIsDrawnOverAClearedOne) {
  FakeTerminal t;
  t.line.start(100000);
  t.now = 1;
  t.line.advance();  // 1 name a second: hours left
  const std::string longer = ProgressLine::text(1, 100000, 1, 80);
  for (int i = 0; i < 48; ++i) t.line.advance();
  t.take();
  t.now = 1.2;
  t.line.advance();  // minutes left
  const std::string shorter = ProgressLine::text(50, 100000, 1.2, 80);
  ASSERT_LT(shorter.size(), longer.size());
  EXPECT_EQ(t.take(), Writes{"\r" + std::string(longer.size(), ' ') + "\r" + shorter});
}

TEST(ProgressLineTest, TextTellsShareBarCountRateAndTimes) {
  struct Case {
    long handled, total;
    double seconds;
    int width;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Before there is a rate: the share, the bar and the count.
      {0, 30000, 0, 80, "corvane:   0% [                          ] 0/30000 names"},
      {0, 30000, 3, 0, "corvane:   0% [                    ] 0/30000 names"},
      {12642, 30000, 2.7, 0,
       "corvane:  42% [########            ] 12642/30000 names  4682/s  0:02<0:04"},
      {12642, 30000, 2.7, 100,
       "corvane:  42% [################                        ] 12642/30000 names  4682/s  "
       "0:02<0:04"},
      {12642, 30000, 2.7, 80,
       "corvane:  42% [##########                ] 12642/30000 names  4682/s  0:02<0:04"},
      // The narrowest bar, then none; then the fields from the right.
      {12642, 30000, 2.7, 64, "corvane:  42% [####      ] 12642/30000 names  4682/s  0:02<0:04"},
      {12642, 30000, 2.7, 63, "corvane:  42% 12642/30000 names  4682/s  0:02<0:04"},
      {12642, 30000, 2.7, 51, "corvane:  42% 12642/30000 names  4682/s  0:02<0:04"},
      {12642, 30000, 2.7, 50, "corvane:  42% 12642/30000 names  4682/s"},
      {12642, 30000, 2.7, 40, "corvane:  42% 12642/30000 names  4682/s"},
      {12642, 30000, 2.7, 39, "corvane:  42% 12642/30000 names"},
      {12642, 30000, 2.7, 31, "corvane:  42%"},
      {12642, 30000, 2.7, 14, "corvane:  42%"},
      {12642, 30000, 2.7, 13, ""},
      // The bar keeps its size while the count grows; fields that outgrow
      // the room it leaves them narrow it, or leave it out.
      {1, 30000, 1, 64, "corvane:   0% [          ] 1/30000 names  1/s  0:01<8:19:59"},
      {20000, 30000, 8000, 80,
       "corvane:  66% [###############        ] 20000/30000 names  3/s  2:13:20<1:06:40"},
      {20000, 30000, 8000, 70,
       "corvane:  66% [########     ] 20000/30000 names  3/s  2:13:20<1:06:40"},
      {20000, 30000, 8000, 64, "corvane:  66% 20000/30000 names  3/s  2:13:20<1:06:40"},
      {1, 10000, 1, 0, "corvane:   0% [                    ] 1/10000 names  1/s  0:01<2:46:39"},
      {100, 6100, 10, 0, "corvane:   1% [                    ] 100/6100 names  10/s  0:10<10:00"},
      {5, 5, 2, 0, "corvane: 100% [####################] 5/5 names  3/s  0:02<0:00"},
      {0, 0, 0, 0, "corvane: 100% [####################] 0/0 names"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressLine::text(c.handled, c.total, c.seconds, c.width), c.text)
        << c.handled << "/" << c.total << " at " << c.width << " columns";
}

// At every width the line fits, and what is left of it is whole fields of
// the full line: the bar, or none, and the others from the left.
TEST(ProgressLineTest, ANarrowLineLeavesOutWholeFields) {
  auto without_bar = [](const std::string& line) {
    size_t open = line.find(" ["), close = line.find(']');
    return open == std::string::npos ? line : line.substr(0, open) + line.substr(close + 1);
  };
  for (auto [handled, total, seconds] :
       std::vector<std::tuple<long, long, double>>{{0, 7, 0}, {12642, 30000, 2.7},
                                                   {1, 1000000, 1}, {999, 1000, 1000}}) {
    const std::string full = without_bar(ProgressLine::text(handled, total, seconds, 0));
    for (int width = 1; width <= 140; ++width) {
      std::string line = ProgressLine::text(handled, total, seconds, width);
      EXPECT_LT(line.size(), static_cast<size_t>(width)) << line;
      std::string fields = without_bar(line);
      EXPECT_EQ(full.compare(0, fields.size(), fields), 0) << line;
      EXPECT_TRUE(fields.empty() || fields.size() == full.size() || full[fields.size()] == ' ')
          << "a field cut at " << width << " columns: " << line;
    }
  }
}

TEST(ProgressLineTest, SummaryLine) {
  // The clause on images not copied repeats the merged count and is left out when nothing was
  // merged, as the next two calls show. A single name is written without the plural, and seconds
  // are rounded to one place.
  EXPECT_EQ(summary_line(35000, 5000, 30000, 4.06),
            "corvane: 35000 names in 4.1 s: 5000 merged, 30000 copied; the second input's 5000 "
            "images of merged names not copied");
  EXPECT_EQ(summary_line(1, 0, 1, 0.01), "corvane: 1 name in 0.0 s: 0 merged, 1 copied");
  EXPECT_EQ(summary_line(0, 0, 0, 0), "corvane: 0 names in 0.0 s: 0 merged, 0 copied");
}

// Runs in its own directory, with the paths as a user gives them.
class ReportPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    for (const char* d : {"a/Annotations", "a/JPEGImages", "b/Annotations", "b/JPEGImages",
                          "out/Annotations", "elsewhere"})
      fs::create_directories(d);
    corvane::testing::write_file("a/Annotations/x.xml", "<annotation/>");
    fs::create_directories("a/merged");
  }
  void TearDown() override { fs::current_path(previous_); }

  TempDir dir_;
  fs::path previous_;
};

TEST_F(ReportPlaceTest, NeverInAnInputNorAmongTheOutputs) {
  fs::create_symlink("a/Annotations/x.xml", "to-input.jsonl");
  fs::create_symlink("b/JPEGImages/new.jsonl", "dangling.jsonl");
  fs::create_directory_symlink("a/Annotations", "annotations");
  fs::create_hard_link("a/Annotations/x.xml", "elsewhere/hard.jsonl");
  corvane::testing::write_file("elsewhere/own.jsonl", "old report");
  const std::vector<std::string> roots = {"a", "b", "out"};
  struct Case {
    std::string report;
    std::vector<std::string> roots;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"report.jsonl", roots, std::nullopt},
      {"a/report.jsonl", roots, "report file 'a/report.jsonl' is inside input root 'a'"},
      {"a/merged/report.jsonl", {"a", "b", "a/merged"}, std::nullopt},  // an output made there
      {"out/report.jsonl", roots, std::nullopt},
      {"elsewhere/own.jsonl", roots, std::nullopt},
      {"missing/report.jsonl", roots, std::nullopt},  // its open fails
      {"a/Annotations/r.jsonl", roots,
       "report file 'a/Annotations/r.jsonl' is inside input directory 'a/Annotations'"},
      {"./b/JPEGImages/../JPEGImages/r.jsonl", {"a", "b/", "out"},
       "report file './b/JPEGImages/../JPEGImages/r.jsonl' is inside input directory "
       "'b/JPEGImages'"},
      {"a/Annotations", roots, "report file 'a/Annotations' is input directory 'a/Annotations'"},
      {"b", roots, "report file 'b' is input root 'b'"},
      {"out/Annotations/r.jsonl", roots,
       "report file 'out/Annotations/r.jsonl' is inside output directory 'out/Annotations'"},
      {"out/JPEGImages", roots, "report file 'out/JPEGImages' is output directory 'out/JPEGImages'"},
      {"new-out", {"a", "b", "new-out"}, "report file 'new-out' is output root 'new-out'"},
      {"to-input.jsonl", roots,
       "report file 'to-input.jsonl' is inside input directory 'a/Annotations'"},
      {"dangling.jsonl", roots,
       "report file 'dangling.jsonl' is inside input directory 'b/JPEGImages'"},
      {"annotations/r.jsonl", roots,
       "report file 'annotations/r.jsonl' is inside input directory 'a/Annotations'"},
      {"elsewhere/hard.jsonl", roots,
       "report file 'elsewhere/hard.jsonl' is input file 'a/Annotations/x.xml'"},
      // Only the roots given are known.
      {"out/Annotations/r.jsonl", {"a", "b"}, std::nullopt},
      {"a/Annotations/r.jsonl", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(refuse_report_place(c.report, c.roots, false), c.refusal);
  }
}

TEST_F(ReportPlaceTest, NeverTheStandardOutput) {
  corvane::testing::write_file("./log", "");
  int saved = dup(STDOUT_FILENO);
  FILE* log = fopen("log", "a");
  ASSERT_TRUE(log);
  dup2(fileno(log), STDOUT_FILENO);
  std::optional<std::string> refusal = refuse_report_place("log", {"a", "b", "out"}, false);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  fclose(log);
  EXPECT_EQ(refusal, "report file 'log' is the standard output");
}

TEST(ReportFileTest, LinesReachTheFileEveryTenthOfASecondAndAtTheEnd) {
  TempDir dir;
  fs::path path = dir / "r.jsonl";
  corvane::testing::write_file(path, "an earlier report\n");
  double now = 0;
  std::string error;
  {
    // Opening empties the earlier report at once, before any line is written. The clock is passed
    // in, so the test decides when the interval is over.
    ReportFile report(path.string(), [&] { return now; }, &error);
    ASSERT_TRUE(report.is_open()) << error;
    EXPECT_EQ(corvane::testing::read_file(path), "");
    report.write("{\"record\": \"a\"}\n");
    EXPECT_EQ(corvane::testing::read_file(path), "");
    // The interval counts as over at exactly 0.1 s. The write then brings out the line held back
    // before it as well, in order.
    now = 0.1;
    report.write("{\"record\": \"b\"}\n");
    EXPECT_EQ(corvane::testing::read_file(path), "{\"record\": \"a\"}\n{\"record\": \"b\"}\n");
    // Written at the same instant as the last flush, this line is still held back; the end of the
    // block destroys the report, which writes it out.
    report.write("{\"record\": \"c\"}\n");
  }
  EXPECT_EQ(corvane::testing::read_file(path),
            "{\"record\": \"a\"}\n{\"record\": \"b\"}\n{\"record\": \"c\"}\n");
}

TEST(ReportFileTest, FailuresAreTheSystemsText) {
  TempDir dir;
  std::string error;
  // The constructor does not throw when the open fails: is_open() is false and the error string
  // holds the system's message.
  ReportFile missing((dir / "no/r.jsonl").string(), [] { return 0.0; }, &error);
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(error, "No such file or directory");

  // On Linux this device opens normally and fails each write with a full disk.
  ReportFile full("/dev/full", [] { return 0.0; }, &error);
  ASSERT_TRUE(full.is_open());
  full.write("{}\n");
  // The clock stands still, so the line may still be in the buffer; the flush forces the write,
  // and the failure is kept for failure() to return.
  full.flush();
  EXPECT_EQ(full.failure(), "No space left on device");
}

TEST(ClassInventoryTest, CountsTheNamedObjectsUnderEachRoot) {
  TempDir dir;
  struct Document {
    std::string content;
    bool read;
  };
  // two.xml gives "car" twice, as white space is stripped and an object's second name is ignored.
  // In deeper.xml no object under the root has a name of its own, and the namespaced document has
  // no object by that tag; both are still read and count as documents.
  const std::map<std::string, Document> documents = {
      {"two.xml",
       {"<annotation><object><name> car\n</name></object><object><name>car</name>"
        "<name>ignored</name></object><object><name>caf\xc3\xa9</name></object></annotation>",
        true}},
      {"deeper.xml",
       {"<annotation><part><object><name>car</name></object></part>"
        "<object><part><name>car</name></part></object><object/></annotation>",
        true}},
      // ElementTree's findall("object") finds no {uri}object.
      {"namespaced.xml",
       {"<annotation xmlns='urn:x'><object><name>car</name></object></annotation>", true}},
      {"latin1.xml",
       {"<?xml version='1.0' encoding='ISO-8859-1'?><a><object><name>\xe9</name></object></a>",
        true}},
      {"doctype.xml",
       {"<!DOCTYPE a [<!ENTITY e 'car'>]><a><object><name>&e;</name></object></a>", false}},
      {"broken.xml", {"<annotation><object><name>car</name></object>", false}},
      {"gbk.xml",
       {"<?xml version='1.0' encoding='GBK'?><a><object><name>car</name></object></a>", false}},
  };
  for (const auto& [name, document] : documents)
    corvane::testing::write_file(dir / name, document.content);
  fs::create_directory(dir / "directory.xml");
  ClassInventory inventory;
  // The last two have no entry in the map above: one is a directory and the other does not exist.
  for (const auto& entry : {"two.xml", "deeper.xml", "namespaced.xml", "latin1.xml",
                            "doctype.xml", "broken.xml", "gbk.xml", "directory.xml", "missing.xml"})
    inventory.read((dir / entry).string());
  // broken.xml holds a complete "car" before it breaks off, yet the count stays at 2, so a
  // document that fails adds none of its objects. The Latin-1 byte E9 is counted under its UTF-8
  // form.
  EXPECT_EQ(inventory.objects,
            (std::map<std::string, long>{{"car", 2}, {"caf\xc3\xa9", 1}, {"\xc3\xa9", 1}}));
  // Four were read, two of them without adding a class. The unread five are the doctype, the
  // broken and the GBK document, the directory and the missing file.
  EXPECT_EQ(inventory.documents, 4);
  EXPECT_EQ(inventory.unread, 5);
}

// An account over a fake clock and terminal, with its report in a file.
struct AccountFixture {
  // The account is declared last, so it is destroyed first, while the clock and the terminal
  // string that its callbacks use still exist. The callbacks hold this object's address, so a
  // fixture must not be copied.
  TempDir dir;
  double now = 0;
  std::string terminal;
  std::unique_ptr<Account> account;

  explicit AccountFixture(bool progress, bool stdout_on_terminal = false) {
    std::string error;
    auto report = std::make_unique<ReportFile>((dir / "r.jsonl").string(), [this] { return now; },
                                               &error);
    Account::Settings settings;
    settings.progress = progress;
    settings.width = 80;
    settings.terminal = [this](std::string_view s) { terminal += s; };
    settings.stdout_on_terminal = stdout_on_terminal;
    // The account takes over the report, so destroying the account is what closes the file.
    account = std::make_unique<Account>(settings, [this] { return now; }, std::move(report));
  }
  std::vector<std::string> report_lines() {
    // The account is gone after this, so a test must make its last call on it before asking for
    // the lines.
    account.reset();  // flushed and closed
    std::vector<std::string> lines;
    std::string text = corvane::testing::read_file(dir / "r.jsonl");
    // Only text that ends in a newline counts as a line; an unfinished rest would be left out.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }
};

// With the flag true the report gives the inputs as [1, 2]. In the copied name below the flag is
// false, and its number 2 becomes the inputs [2].
const HandledName kMerged = {"x.xml", true, 1,
                             {{"o/JPEGImages/x.jpg", {"a/JPEGImages/x.jpg"}},
                              {"o/Annotations/x.xml", {"a/Annotations/x.xml", "b/Annotations/x.xml"}}}};
const HandledName kCopied = {"y.xml", false, 2,
                             {{"o/Annotations/y.xml", {"b/Annotations/y.xml"}},
                              {"o/JPEGImages/y.jpg", {"b/JPEGImages/y.jpg"}}}};

TEST(AccountTest, ARunThatCompletes) {
  AccountFixture f(true);
  f.account->listed(1, 2, 2);
  f.now = 0.5;
  f.account->handled(kMerged);
  f.account->before_output();  // stdout is not the terminal: the line stays
  f.now = 1.25;
  f.account->handled(kCopied);
  f.account->completed();
  EXPECT_EQ(f.report_lines(),
            (std::vector<std::string>{
                R"({"record": "listed", "first": 1, "second": 2, "names": 2})",
                R"({"record": "name", "name": "x.xml", "action": "merged", "inputs": [1, 2], )"
                R"("files": [{"path": "o/JPEGImages/x.jpg", "from": ["a/JPEGImages/x.jpg"]}, )"
                R"({"path": "o/Annotations/x.xml", "from": ["a/Annotations/x.xml", )"
                R"("b/Annotations/x.xml"]}]})",
                R"({"record": "name", "name": "y.xml", "action": "copied", "inputs": [2], )"
                R"("files": [{"path": "o/Annotations/y.xml", "from": ["b/Annotations/y.xml"]}, )"
                R"({"path": "o/JPEGImages/y.jpg", "from": ["b/JPEGImages/y.jpg"]}]})",
                R"({"record": "totals", "names": 2, "merged": 1, "copied": 1, "seconds": 1.250})",
            }));
  const std::string first = ProgressLine::text(0, 2, 0, 80),
                    second = ProgressLine::text(1, 2, 0.5, 80),
                    third = ProgressLine::text(2, 2, 1.25, 80);
  ASSERT_EQ(second.size(), third.size());
  EXPECT_EQ(f.terminal, "\r" + first + "\r" + second + "\r" + third + "\r" +
                            std::string(third.size(), ' ') + "\r" +
                            summary_line(2, 1, 1, 1.25) + "\n");
}

TEST(AccountTest, ARunThatStopsHasNoSummary) {
  AccountFixture f(true);
  f.account->listed(2, 0, 2);
  f.account->handled(kCopied);
  f.terminal.clear();
  f.now = 2;
  f.account->stopped({34, "z.xml", "IOError: [Errno 2] No such file or directory: 'a/JPEGImages/z.jpg'",
                      "copying 'a/JPEGImages/z.jpg' to 'o/JPEGImages/z.jpg'"},
                     "corvane: stopped at entry 'z.xml', line 34: copying ...");
  EXPECT_EQ(f.terminal, blank(0, 2, 0));
  EXPECT_EQ(f.report_lines().back(),
            R"({"record": "stop", "line": 34, "entry": "z.xml", "exception": "IOError: [Errno 2] )"
            R"(No such file or directory: 'a/JPEGImages/z.jpg'", "doing": "copying )"
            R"('a/JPEGImages/z.jpg' to 'o/JPEGImages/z.jpg'", "stop_line": "corvane: stopped at )"
            R"(entry 'z.xml', line 34: copying ...", "names": 1, "merged": 0, "copied": 1, )"
            R"("seconds": 2.000})");
}

TEST(AccountTest, OffTheTerminalNothingIsDrawn) {
  // Standard output is on the terminal here, but without progress there is no line to clear away,
  // and the summary is not written either.
  AccountFixture f(false, true);
  f.account->listed(1, 0, 1);
  f.account->before_output();
  f.account->handled(kCopied);
  f.account->before_stderr();
  f.account->completed();
  EXPECT_EQ(f.terminal, "");
}

TEST(AccountTest, OnTheTerminalOfStdoutTheLineMakesWayForEachLineAndComesBackUnderIt) {
  AccountFixture f(true, true);
  f.account->listed(2, 0, 2);
  f.terminal.clear();
  f.account->before_output();
  EXPECT_EQ(f.terminal, blank(0, 2, 0));
  f.terminal.clear();
  f.now = 0.01;
  f.account->handled(kCopied);
  EXPECT_EQ(f.terminal, "\r" + ProgressLine::text(0, 2, 0, 80));
  // Stdout flushed at the end: the line is out of its way.
  f.terminal.clear();
  f.account->before_output();
  f.account->completed();
  EXPECT_EQ(f.terminal, blank(0, 2, 0) + summary_line(1, 0, 1, 0.01) + "\n");
}

TEST(AccountTest, OurOwnLinesOnStderrHaveTheLineDrawnAgainUnderThemInTheSameWrite) {
  AccountFixture f(true);
  std::vector<std::string> writes;
  Account::Settings settings;
  settings.progress = true;
  settings.width = 80;
  settings.terminal = [&](std::string_view s) { writes.emplace_back(s); };
  Account account(settings, [] { return 0.0; }, nullptr);
  account.stderr_line("corvane: line 27: ...");  // before the listings: alone
  account.listed(1, 0, 1);
  account.stderr_line(std::string("corvane: note: x\0y", 18));
  const std::string line = ProgressLine::text(0, 1, 0, 80);
  EXPECT_EQ(writes, (std::vector<std::string>{"corvane: line 27: ...\n", "\r" + line,
                                              blank(0, 1, 0) + "corvane: note: x\n\r" + line}));
}

TEST(AccountTest, ADryRunReportsItsProblemsNotesClassesAndSummary) {
  AccountFixture f(false);
  f.account->listed(1, 1, 1);
  f.account->problem({43, "x.xml", "ParseError: no element found: line 1, column 0",
                      "parsing 'b/Annotations/x.xml'"});
  // Neither an entry nor a step belongs to this problem; the record keeps both fields and writes
  // null.
  f.account->problem({27, std::nullopt, "OSError: [Errno 2] No such file or directory: 'b'",
                      std::nullopt});
  // The last value is a ready piece of JSON, name and value together, which goes into the record
  // as it stands.
  f.account->note({"images differ", "x.xml", {"a/JPEGImages/x.jpg", "b/JPEGImages/x.jpg"},
                   "'b/JPEGImages/x.jpg' differs from the first input's image",
                   R"("sizes": [10, 12])"});
  f.account->handled(kMerged);
  ClassInventory inventory;
  // The "objects" field is the sum of these counts, 2 + 1 = 3, and is not set anywhere by the
  // test.
  inventory.objects = {{"car", 2}, {"dog", 1}};
  inventory.documents = 2;
  inventory.unread = 1;
  f.account->classes(2, "b", inventory);
  // A kind of note with a count of zero is still reported. Of the failure, the summary record
  // takes the line and the entry.
  f.account->dry_run_summary(2, {{"images differ", 1}, {"repeated objects", 0}},
                             StepFailure{43, "x.xml", "", std::nullopt});
  std::vector<std::string> lines = f.report_lines();
  // Stops the test before the indexing below could read past the end. The seven are listed, two
  // problems, the note, the name, the classes and the summary.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], R"({"record": "problem", "line": 43, "entry": "x.xml", "exception": )"
                      R"("ParseError: no element found: line 1, column 0", "doing": "parsing )"
                      R"('b/Annotations/x.xml'"})");
  EXPECT_EQ(lines[2], R"({"record": "problem", "line": 27, "entry": null, "exception": )"
                      R"("OSError: [Errno 2] No such file or directory: 'b'", "doing": null})");
  EXPECT_EQ(lines[3], R"({"record": "note", "kind": "images differ", "entry": "x.xml", )"
                      R"("files": ["a/JPEGImages/x.jpg", "b/JPEGImages/x.jpg"], "text": )"
                      R"("'b/JPEGImages/x.jpg' differs from the first input's image", )"
                      R"("sizes": [10, 12]})");
  EXPECT_EQ(lines[5], R"({"record": "classes", "input": 2, "root": "b", "documents": 2, )"
                      R"("unread": 1, "objects": 3, "classes": [{"name": "car", "count": 2}, )"
                      R"({"name": "dog", "count": 1}]})");
  EXPECT_EQ(lines[6], R"({"record": "summary", "names": 1, "merged": 1, "copied": 0, )"
                      R"("problems": 2, "notes": {"images differ": 1, "repeated objects": 0}, )"
                      R"("stop": {"line": 43, "entry": "x.xml"}, "seconds": 0.000})");
}

}  // namespace
}  // namespace corvane::command::observe
