// The readers and their window: the paths they read are the ones the passes
// make, the turn gets a file's bytes only while it is the file the reader
// read, and the readers never open what is not a regular file, never change
// an access time and never outlive their window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "host/strings.h"
#include "native/native.h"
#include "readahead/window.h"
#include "tests/support/embedded.h"
#include "tests/support/files.h"

namespace corvane::testing {
namespace {

using readahead::Plan;
using readahead::Window;

// Files made just now are not read ahead (a change within the same tick of
// the file system's clock could leave the same times): the readers' margin.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }

// A plan of the given paths, each its own directory and name.
Plan plan_of(const std::vector<fs::path>& paths) {
  Plan plan;
  for (const fs::path& path : paths)
    plan.add(plan.directory(path.parent_path().string()), plan.name(path.filename().string()), false);
  return plan;
}

struct stat status_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Each path of the plan is what os.path.join and os.path.splitext make of
// its directory and name: the name itself, or its stem and ".jpg".
TEST(ReadAheadPlan, PathsAreTheInterpretersJoinAndSplit) {
  const char* directories[] = {"a", "a/", "", "/x/y", "a//"};
  const char* names[] = {"x.xml", "x", ".xml", "..x", "a.b.c", "x.", ".", "..", "...x.y", "x y.XML"};
  Plan plan;
  std::vector<std::string> expected;
  for (const char* directory : directories)
    for (const char* name : names)
      for (bool image : {false, true}) {
        plan.add(plan.directory(directory), plan.name(name), image);
        set_global("_directory", directory);
        set_global("_name", name);
        expected.push_back(eval_string(
            image ? "__import__('os').path.join(_directory, __import__('os').path.splitext(_name)[0] + '.jpg')"
                  : "__import__('os').path.join(_directory, _name)"));
      }
  ASSERT_EQ(plan.size(), expected.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(plan.path(i), expected[i]) << i;
    EXPECT_TRUE(plan.is(i, expected[i])) << i;
    EXPECT_FALSE(plan.is(i, expected[i] + "x")) << i;
  }
}

// A change between the read ahead and the turn, and the turn's copy.
struct Change {
  const char* name;
  std::function<void(const fs::path&)> apply;  // nullptr: none
  const char* now;                             // the file's bytes at the turn
};

const Change kChanges[] = {
    {"none", nullptr, "old bytes"},
    {"replaced by rename",
     [](const fs::path& p) {
       write_file(p.string() + ".new", "new bytes");
       fs::rename(p.string() + ".new", p);
     },
     "new bytes"},
    {"rewritten in place, same size", [](const fs::path& p) { write_file(p, "new bytes"); }, "new bytes"},
    {"rewritten in place, shorter", [](const fs::path& p) { write_file(p, "new"); }, "new"},
    {"appended to",
     [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << " and more"; },
     "old bytes and more"},
    {"mode changed",
     [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write); },
     "old bytes"},
};

void PrintTo(const Change& change, std::ostream* os) { *os << change.name; }

class ReadAheadChange : public ::testing::TestWithParam<Change> {
 protected:
  TempDir dir_;
};

// The turn takes the bytes read ahead only while its own stat shows the
// file the reader read; otherwise it reads for itself and gets the file's
// bytes as they are now, and the copy's mode is the file's own.
TEST_P(ReadAheadChange, TheTurnGetsTheFileAsItIsAtItsTurn) {
  const Change& change = GetParam();
  fs::path source = dir_ / "a.jpg";
  write_file(source, "old bytes");
  let_settle();
  {
    Window window(plan_of({source}), 1);
    ASSERT_TRUE(window.wait_until_read(0));
    if (change.apply) change.apply(source);
    std::string_view bytes;
    EXPECT_EQ(window.take(source.c_str(), status_of(source), &bytes), change.apply == nullptr);
    if (!change.apply) {
      EXPECT_EQ(bytes, "old bytes");
    }
  }
  if (!CORVANE_NATIVE) return;
  // The same through the native copy, with the readers of a run, and the
  // modules a run has imported by then.
  exec("import io, os, shutil\nimport xml.etree.ElementTree as ET\n");
  fs::remove(source);
  write_file(source, "old bytes");
  fs::permissions(source, fs::perms::owner_all | fs::perms::group_read);
  let_settle();
  Window window(plan_of({source}), 1);
  readahead::set_current(&window);
  ASSERT_TRUE(window.wait_until_read(0));
  if (change.apply) change.apply(source);
  Ref copy = eval("shutil.copy");
  bool copied = native::copy(copy.get(), str_from(source.string()).get(),
                             str_from((dir_ / "copied.jpg").string()).get());
  readahead::set_current(nullptr);
  ASSERT_TRUE(copied);
  EXPECT_EQ(read_file(dir_ / "copied.jpg"), change.now);
  EXPECT_EQ(fs::status(dir_ / "copied.jpg").permissions(), fs::status(source).permissions());
}

INSTANTIATE_TEST_SUITE_P(Changes, ReadAheadChange, ::testing::ValuesIn(kChanges),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// A named pipe, a directory, a file past the largest read ahead and a
// missing file are given up, and the pipe's writer, waiting in its open,
// stays waiting: no reader opened the pipe.  The readers end with their
// window.
TEST(ReadAheadWindow, ReadsOnlyRegularFilesAndEndsWithItsWindow) {
  TempDir dir;
  fs::path pipe = dir / "pipe.jpg", directory = dir / "directory.jpg", large = dir / "large.jpg",
           missing = dir / "missing.jpg", plain = dir / "plain.jpg";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  fs::create_directory(directory);
  write_file(large, std::string(readahead::kLargestFile + 1, 'x'));
  write_file(plain, "plain");
  std::atomic<bool> writer_opened = false;
  std::thread writer([&] {
    int fd = open(pipe.c_str(), O_WRONLY);
    writer_opened = true;
    if (fd >= 0) close(fd);
  });
  let_settle();
  int threads_before = thread_count();
  {
    Window window(plan_of({pipe, directory, large, missing, plain}), 2);
    EXPECT_FALSE(window.wait_until_read(0));
    EXPECT_FALSE(window.wait_until_read(1));
    EXPECT_FALSE(window.wait_until_read(2));
    EXPECT_FALSE(window.wait_until_read(3));
    EXPECT_TRUE(window.wait_until_read(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writer_opened) << "a reader opened the named pipe";
  }
  // A joined thread leaves the kernel's count a moment after the join.
  for (int i = 0; i < 500 && thread_count() != threads_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(thread_count(), threads_before);
  // Let the writer go.
  int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (reader >= 0) close(reader);
}

// What a reader reads keeps its access time, where the kernel lets the
// owner open with O_NOATIME (a file of another owner is opened plainly).
TEST(ReadAheadWindow, LeavesAccessTimesAlone) {
  TempDir dir;
  fs::path control = dir / "control.jpg", read_ahead = dir / "read_ahead.jpg";
  // An access time before the modification: the next read sets it, even
  // under relatime.
  auto age = [](const fs::path& path) {
    write_file(path, "bytes");
    struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  age(control);
  age(read_ahead);
  (void)read_file(control);
  if (status_of(control).st_atim.tv_sec == 1000000000)
    GTEST_SKIP() << "this file system does not set access times on reads";
  let_settle();
  Window window(plan_of({read_ahead}), 1);
  ASSERT_TRUE(window.wait_until_read(0));
  EXPECT_EQ(status_of(read_ahead).st_atim.tv_sec, 1000000000);
}

// The count of readers: CORVANE_READERS when it is a count of at most 8,
// else as the machine allows, at most two.
TEST(ReadAheadReaders, FollowTheSettingOrTheMachine) {
  const char* kept = std::getenv("CORVANE_READERS");
  std::string saved = kept ? kept : "";
  setenv("CORVANE_READERS", "", 1);
  int machine = readahead::reader_count();
  EXPECT_GE(machine, 0);
  EXPECT_LE(machine, 2);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(machine, std::min(2, CPU_COUNT(&set) - 1));
  const std::pair<const char*, int> kSettings[] = {
      {"0", 0}, {"1", 1}, {"3", 3}, {"8", 8}, {"9", machine}, {"-1", machine}, {"two", machine},
      {"2x", machine}, {" 2", machine}};
  for (const auto& [setting, count] : kSettings) {
    setenv("CORVANE_READERS", setting, 1);
    EXPECT_EQ(readahead::reader_count(), count) << setting;
  }
  if (kept) setenv("CORVANE_READERS", saved.c_str(), 1);
  else unsetenv("CORVANE_READERS");
}

}  // namespace
}  // namespace corvane::testing
