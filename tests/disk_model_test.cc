// The dry run's disk model against the real thing: its path functions
// against the interpreter's posixpath, on one table of paths and on seeded
// random ones, in a directory of links, loops and dangling links, from a
// working directory that is there and from one that was removed; and its
// operations (os.makedirs, then stat and open for writing under what it
// made) against the kernel's on a fresh copy of that directory, with long
// parts and long paths besides.
#include <gtest/gtest.h>

#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dry_run/disk_model.h"
#include "host/ref.h"
#include "tests/support/files.h"

namespace corvane::testing {
namespace {

using command::base_name;
using command::join_path;
using command::normal_path;
using command::real_path;
using command::split_path;
using namespace std::string_literals;  // the cases' NUL bytes kept

Ref bytes(const std::string& text) {
  return check(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::string text_of(PyObject* value) {
  return std::string(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
}

// posixpath.<function>(arguments...) over bytes (the model's paths; 2.7's
// str): a string, a pair of strings, or nothing when it raised (cleared).
class Posixpath {
 public:
  Posixpath() : module_(check(PyImport_ImportModule("posixpath"))) {}

  std::optional<std::string> string(const char* function, const std::vector<std::string>& args) {
    Ref result = call(function, args);
    if (!result) return std::nullopt;
    return text_of(result.get());
  }
  std::pair<std::string, std::string> pair(const char* function, const std::string& path) {
    Ref result = call(function, {path});
    if (!result) return {"<raised>", ""};
    return {text_of(PyTuple_GET_ITEM(result.get(), 0)), text_of(PyTuple_GET_ITEM(result.get(), 1))};
  }

 private:
  Ref call(const char* function, const std::vector<std::string>& args) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    for (size_t i = 0; i < args.size(); ++i)
      PyTuple_SET_ITEM(tuple.get(), i, bytes(args[i]).release());  // steals the reference
    Ref callable = check(PyObject_GetAttrString(module_.get(), function));
    Ref result = Ref::steal(PyObject_CallObject(callable.get(), tuple.get()));
    PyErr_Clear();
    return result;
  }

  Ref module_;
};

// Shown with every byte visible, for the failure messages.
std::string shown(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "'" + out + "'";
}

// Paths relative to the fixture (the working directory), and absolute ones
// through it; the parts name what the fixture holds.
const std::vector<std::string> kParts = {
    "", ".", "..", "d", "f", "missing", "to-d", "to-f", "to-missing", "loop-1", "self",
    "up", "to-absolute", "a\0b"s, "x.xml", "deep"};

const std::vector<std::string> kCases = {
    "", ".", "..", "/", "//", "///", "////x", "//x/", "./", "../", "x", "x/", "x//", "/x",
    "//x", "///x", "x/y", "x//y", "x/./y", "x/../y", "../x", "../../..", "/..", "/../x",
    "//..", "x/..", "x/../..", "./x/.", "a\0b"s, "/a\0b"s, "d/a\0b"s, "a\0b/.."s, "\0"s, "/\0/.."s,
    "d", "d/", "d/.", "d/..", "f", "f/", "f/x", "missing", "missing/..", "missing/../d",
    "to-d", "to-d/", "to-d/..", "to-d/x", "to-f", "to-f/..", "to-missing", "to-missing/x",
    "loop-1", "loop-1/x", "loop-2/../d", "self", "self/self/d", "up", "up/up/x",
    "to-absolute", "to-absolute/x", "deep/to-up/to-up/x", "d/x.xml", "JPEGImages/",
};

// The fixture: a directory, a file, links to each, to something missing,
// to an absolute path, to its own directory and its parent, and a loop.
void make_fixture(const fs::path& root) {
  fs::create_directories(root / "d");
  fs::create_directories(root / "deep");
  write_file(root / "f", "f");
  fs::create_symlink("d", root / "to-d");
  fs::create_symlink("f", root / "to-f");
  fs::create_symlink("missing/x", root / "to-missing");
  fs::create_symlink("loop-2", root / "loop-1");
  fs::create_symlink("loop-1", root / "loop-2");
  fs::create_symlink(".", root / "self");
  fs::create_symlink("..", root / "up");
  fs::create_symlink(root / "d", root / "to-absolute");
  fs::create_symlink("..", root / "deep/to-up");
}

std::vector<std::string> random_paths(const fs::path& root, unsigned seed, int count) {
  std::mt19937 random(seed);
  auto below = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  const std::vector<std::string> starts = {"", "", "/", "//", "///", root.string() + "/"};
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    std::string path = starts[below(starts.size())];
    for (size_t n = below(6); n > 0; --n) {
      path += kParts[below(kParts.size())];
      if (n > 1 || below(3) == 0) path += std::string(1 + below(2), '/');
    }
    paths.push_back(path);
  }
  return paths;
}

// Every function of the model against posixpath's on one path; join with
// each of a few second parts.
void expect_same_as_posixpath(Posixpath& posixpath, const std::string& path) {
  SCOPED_TRACE(shown(path));
  EXPECT_EQ(split_path(path), posixpath.pair("split", path));
  EXPECT_EQ(base_name(path), posixpath.string("basename", {path}));
  EXPECT_EQ(normal_path(path), posixpath.string("normpath", {path}));
  for (const char* second : {"", "x", "/x", "x/", ".."})
    EXPECT_EQ(join_path(path, second), posixpath.string("join", {path, second})) << shown(second);
  std::optional<std::string> real = real_path(path), expected = posixpath.string("realpath", {path});
  EXPECT_EQ(real.has_value(), expected.has_value());
  if (real && expected) {
    EXPECT_EQ(shown(*real), shown(*expected));
  }
}

// The working directory for one scope, given back afterwards.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& directory)
      : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(chdir(directory.c_str()), 0);
  }
  ~WorkingDirectory() {
    EXPECT_EQ(fchdir(saved_), 0);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(DiskModelTest, PathFunctionsAreThePosixpathOnes) {
  Posixpath posixpath;
  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "fixture";
  make_fixture(root);
  std::vector<std::string> paths = kCases;
  for (const std::string& path : kCases) paths.push_back(root.string() + "/" + path);
  for (const std::string& path : random_paths(root, 20261225, 3000)) paths.push_back(path);
  // Longer than the kernel takes, in one part or in all.
  std::string links, missing;
  for (int i = 0; i < 1500; ++i) links += "self/";
  for (int i = 0; i < 2100; ++i) missing += "x/";
  for (const std::string& path : {std::string(300, 'n'), links + "d", missing + "..", links + missing})
    paths.push_back(path);

  {
    SCOPED_TRACE("from the fixture");
    WorkingDirectory in(root);
    for (const std::string& path : paths) expect_same_as_posixpath(posixpath, path);
  }
  {
    SCOPED_TRACE("from a removed working directory");
    fs::create_directory(root / "removed");
    WorkingDirectory in(root / "removed");
    fs::remove(root / "removed");
    for (const std::string& path : paths) expect_same_as_posixpath(posixpath, path);
  }
}

// os.makedirs(path) on the real disk: 0, or the errno of its OSError and
// the path it names in *failed.
int real_makedirs(const std::string& path, std::string* failed) {
  Ref os = check(PyImport_ImportModule("os"));
  Ref made = Ref::steal(PyObject_CallMethod(os.get(), "makedirs", "(O)", bytes(path).get()));
  if (made) return 0;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref kind = Ref::steal(type), error = Ref::steal(value), frames = Ref::steal(traceback);
  if (!PyErr_GivenExceptionMatches(kind.get(), PyExc_OSError)) return -1;
  Ref number = Ref::steal(PyObject_GetAttrString(error.get(), "errno"));
  Ref name = Ref::steal(PyObject_GetAttrString(error.get(), "filename"));
  PyErr_Clear();
  if (name && PyBytes_Check(name.get())) *failed = text_of(name.get());
  return number ? static_cast<int>(PyLong_AsLong(number.get())) : -1;
}

// The kernel's answers for one path, and what the model says it would be.
struct Answers {
  int stat_error;
  bool directory;
  int open_error;
};

Answers on_disk(const std::string& path) {
  struct stat st;
  Answers a{::stat(path.c_str(), &st) == 0 ? 0 : errno, false, 0};
  a.directory = a.stat_error == 0 && S_ISDIR(st.st_mode);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  a.open_error = fd >= 0 ? 0 : errno;
  if (fd >= 0) close(fd);
  return a;
}

Answers in_model(command::DiskModel& model, const std::string& path) {
  command::FileStatus status = model.status(path);
  return {status.error, status.is_directory(), model.open_for_writing(path)};
}

TEST(DiskModelTest, OperationsAreTheKernelsOnes) {
  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  const std::string long_part(256, 'n'), longest_part(255, 'm');
  std::string long_path;
  for (int i = 0; i < 17; ++i) long_path += std::string(250, 'p') + "/";
  std::vector<std::string> paths = {
      "new", "new/x", "d/new", "missing/../d/new", "new/../d", "new/../new2", "d/../new",
      "f/x", "f/..", "to-d/../new", "to-f/new", "to-missing", "up/new", "self/new/../x",
      "new/" + long_part, "d/" + long_part, "new/" + longest_part, "new/" + long_part + "/x",
      "missing/" + long_part, long_path, "new/" + long_path, "d/" + long_path + "../x",
      "new/./.", "new//x/", "/" + base.string().substr(1) + "/case/new/../d/x",
  };
  // Random paths of the fixture's parts, new names and long ones.
  std::mt19937 random(20270102);
  const std::vector<std::string> parts = {".", "..", "d", "f", "missing", "to-d", "to-f",
                                          "to-missing", "self", "up", "new", "new", long_part,
                                          longest_part, std::string(250, 'q'), "loop-1"};
  for (int i = 0; i < 600; ++i) {
    std::string path;
    for (size_t n = 1 + random() % 7; n > 0; --n)
      path += parts[random() % parts.size()] + (n > 1 || random() % 3 == 0 ? "/" : "");
    paths.push_back(path);
  }
  mode_t mask = umask(0);
  umask(mask);
  int index = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(shown(path.size() > 300 ? path.substr(0, 120) + "..." : path));
    fs::path root = base / std::to_string(index++) / "case";
    make_fixture(root);
    WorkingDirectory in(root);
    command::DiskModel model(mask);
    std::string failed, failed_on_disk;
    int error = model.make_directories(path, 100000, &failed);
    int error_on_disk = real_makedirs(path, &failed_on_disk);
    ASSERT_EQ(error, error_on_disk);
    if (error) {
      EXPECT_EQ(shown(failed), shown(failed_on_disk));
      model.force_directory(path);  // as the dry run goes on
    }
    for (const std::string& under : {path, join_path(path, "x"), join_path(path, "../g"),
                                     join_path(path, long_part), join_path(path, "f/..")}) {
      SCOPED_TRACE(shown(under.substr(path.size())));
      // The model first: it asks the disk as it is before the open.
      Answers model_says = in_model(model, under);
      Answers disk = on_disk(under);
      if (model_says.open_error == 0) model.record_written(under);
      if (error) continue;  // the model goes on past a failure; the disk does not
      EXPECT_EQ(model_says.stat_error, disk.stat_error);
      EXPECT_EQ(model_says.directory, disk.directory);
      EXPECT_EQ(model_says.open_error, disk.open_error);
    }
  }
}

}  // namespace
}  // namespace corvane::testing
