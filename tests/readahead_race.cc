// The window under ThreadSanitizer (the sanitizer leg builds this alone,
// with -fsanitize=thread: readahead/window.cc knows nothing of the
// interpreter).  Readers read a few thousand small files while this thread
// takes them in order, as a run's turns do: some replaced by rename after
// their read, some never asked for, and windows given up half-way, as at a
// failure.  Every byte the turn is given must be the file's own; any race
// the sanitizer sees fails the program.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "readahead/window.h"

namespace fs = std::filesystem;
using corvane::readahead::Plan;
using corvane::readahead::Window;

namespace {

void write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "corvane-race-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 2;
  fs::path dir = pattern;
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i)
    write(dir / ("n" + std::to_string(i)), std::string(100 + i % 4000, static_cast<char>('a' + i % 26)));
  // Old enough to be read ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int failures = 0;
  for (int round = 0; round < 4; ++round) {
    Plan plan;
    uint8_t directory = plan.directory(dir.string());
    for (int i = 0; i < kFiles; ++i) plan.add(directory, plan.name("n" + std::to_string(i)), false);
    Window window(std::move(plan), 3);
    int stop_at = round % 2 ? kFiles / 3 : kFiles;  // a failure half-way
    for (int i = 0; i < stop_at; ++i) {
      fs::path path = dir / ("n" + std::to_string(i));
      if (i % 97 == 0) continue;  // a turn that reads for itself
      if (i % 89 == 0) {
        write(path.string() + ".new", "replaced in round " + std::to_string(round));
        fs::rename(path.string() + ".new", path);
      }
      struct stat st;
      if (stat(path.c_str(), &st) != 0) return 2;
      std::string_view bytes;
      if (window.take(path.c_str(), st, &bytes) && bytes != read(path)) {
        fprintf(stderr, "%s: the turn was given other bytes\n", path.c_str());
        ++failures;
      }
    }
  }
  fs::remove_all(dir);
  return failures ? 1 : 0;
}
