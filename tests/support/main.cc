// The test program's main: one interpreter for every in-process test, started
// once the tests run (listing them starts nothing).
#include <Python.h>
#include <gtest/gtest.h>

#include "host/embed.h"

namespace {

class Interpreter : public ::testing::Environment {
 public:
  explicit Interpreter(char* program) : program_(program) {}
  void SetUp() override {
    corvane::start_interpreter(CORVANE_PYTHON, {program_});
  }

 private:
  char* program_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Interpreter(argv[0]));
  return RUN_ALL_TESTS();
}
