// The table of steps against the body that uses it: a step the body takes
// at a line with no row would be reported by its line alone, and a row no
// step uses would describe nothing.
#include "merge/steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "host/names.h"
#include "support/files.h"

namespace corvane {
namespace {

// Every statement line a source file sets a step's position to: `step(N,`
// in the body, `at(N)` in start-up, and the lines handed to the body's
// helpers that take steps (`walk(N,`, `make_directory_if_missing(N, M,`,
// `read_input_lists(N, M, ...,`).
std::set<int> lines_used(const std::string& relative) {
  std::string source = testing::read_file(std::filesystem::path(CORVANE_SOURCE_DIR) / relative);
  std::set<int> lines;
  static const std::regex use(
      R"(\b(?:step|at|walk|make_directory_if_missing|read_input_lists)\((\d+(?:, \d+)*)[,)])");
  static const std::regex number(R"(\d+)");
  for (std::sregex_iterator it(source.begin(), source.end(), use), end; it != end; ++it) {
    std::string numbers = (*it)[1];
    for (std::sregex_iterator at(numbers.begin(), numbers.end(), number), last; at != last; ++at)
      lines.insert(std::stoi(at->str()));
  }
  return lines;
}

TEST(StepsTest, EveryLineTheBodyUsesHasARowAndEveryRowIsUsed) {
  std::set<int> used = lines_used("merge/body.cc");
  ASSERT_GT(used.size(), 40u);  // the pattern still finds the body's steps
  std::set<int> start_up = lines_used("host/init.cc");
  used.insert(start_up.begin(), start_up.end());
  std::set<int> rows;
  for (const Step& step : steps()) rows.insert(step.line);
  for (int line : used) EXPECT_NE(step_at(line), nullptr) << "no row for line " << line;
  for (int line : rows) EXPECT_TRUE(used.count(line)) << "no step uses the row of line " << line;
}

TEST(StepsTest, RowsAreInLineOrderAndNameBoundFilesForEachPlaceholder) {
  std::set<std::string> names;
#define CORVANE_TEXT_OF(member, text) names.insert(text);
  CORVANE_NAMES(CORVANE_TEXT_OF, CORVANE_TEXT_OF)
#undef CORVANE_TEXT_OF
  int previous = 0;
  for (const Step& step : steps()) {
    SCOPED_TRACE(step.line);
    EXPECT_GT(step.line, previous);
    previous = step.line;
    std::string doing = step.doing;
    EXPECT_EQ(static_cast<size_t>(std::count(doing.begin(), doing.end(), '%')), step.files.size());
    for (const char* file : step.files) EXPECT_TRUE(names.count(file)) << file;
  }
}

TEST(StepsTest, StatementTextsHoldEachRowsStatementAtItsLine) {
  std::vector<std::string> texts = statement_texts();
  ASSERT_EQ(texts.size(), static_cast<size_t>(steps().back().line));
  std::set<int> rows;
  for (const Step& step : steps()) {
    rows.insert(step.line);
    EXPECT_EQ(texts[static_cast<size_t>(step.line - 1)], step.statement) << step.line;
  }
  for (size_t i = 0; i < texts.size(); ++i)
    if (!rows.count(static_cast<int>(i + 1))) {
      EXPECT_EQ(texts[i], "") << i + 1;
    }
}

// What a step says it was doing names the files it works on: every path
// its statement reads, and no file but those and the ones behind the
// values it reads (a listing, a document, its root or its objects).
TEST(StepsTest, EachStepNamesTheFilesItsStatementWorksOn) {
  const std::map<std::string, std::string> behind = {
      {"from_1_xmls", "xml_from_1_dir"},   {"from_2_xmls", "xml_from_2_dir"},
      {"tree_from_1", "xml_from_1_file"},  {"root_from_1", "xml_from_1_file"},
      {"tree_from_2", "xml_from_2_file"},  {"root_from_2", "xml_from_2_file"},
      {"objs", "xml_from_2_file"},         {"from_1_lists", "lists_from_1_dir"},
      {"from_2_lists", "lists_from_2_dir"}, {"tree_to", "xml_to_file"},
      {"objs_to", "xml_to_file"}};
  static const std::regex bound_by_statement(R"(^(?:for [\w, ]+ in |[\w, ]+ = ))");
  static const std::regex word(R"(\b\w+\b)");
  static const std::regex path(R"(_(dir|file)$)");
  for (const Step& step : steps()) {
    if (!*step.statement) continue;
    SCOPED_TRACE(step.line);
    std::string read = std::regex_replace(std::string(step.statement), bound_by_statement, "",
                                          std::regex_constants::format_first_only);
    std::set<std::string> paths, reachable;
    for (std::sregex_iterator it(read.begin(), read.end(), word), end; it != end; ++it) {
      std::string name = it->str();
      if (std::regex_search(name, path)) paths.insert(name);
      if (behind.count(name)) reachable.insert(behind.at(name));
    }
    std::set<std::string> named(step.files.begin(), step.files.end());
    for (const std::string& p : paths) EXPECT_TRUE(named.count(p)) << "does not name " << p;
    for (const std::string& file : named)
      EXPECT_TRUE(paths.count(file) || reachable.count(file)) << "names " << file;
  }
}

// A missing root is told apart from other failures by the steps that read
// one: exactly those whose statement reads sys.argv.
TEST(StepsTest, TheStepsThatReadARootAreThoseThatReadSysArgv) {
  for (const Step& step : steps())
    EXPECT_EQ(step.reads_root, std::string(step.statement).find("sys.argv[") != std::string::npos)
        << step.line;
}

}  // namespace
}  // namespace corvane
