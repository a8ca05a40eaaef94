// The table of steps against the body that uses it: a step the body takes
// at a line with no row would be reported by its line alone, and a row no
// step uses would describe nothing.
#include "merge/steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

TEST(StepsTest, StatementTextsAreTheBodysSourceByLine) {
  std::vector<std::string> texts = statement_texts();
  ASSERT_EQ(texts.size(), 100u);
  EXPECT_EQ(texts[34 - 1], "shutil.copy(jpg_from_file, jpg_to_file)");
  EXPECT_EQ(texts[5 - 1], "");   // no statement
  EXPECT_EQ(texts[25 - 1], "");  // a refusal without a statement of its own
  const Step* argument = step_at(8);
  ASSERT_NE(argument, nullptr);
  EXPECT_TRUE(argument->reads_root);
  EXPECT_FALSE(step_at(11)->reads_root);
}

}  // namespace
}  // namespace corvane
