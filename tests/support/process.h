// Running a program as a child process and collecting what it wrote.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when it died of a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments, in `directory` when not empty, with
// extra environment variables added; standard input is /dev/null.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& environment = {},
                          const std::string& directory = "");

}  // namespace corvane::testing
