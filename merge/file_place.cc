#include "merge/file_place.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace corvane {
namespace {

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The real path of a directory, or of where it would be: the missing part
// kept as written (its `..` taken from what is above), as the refusals of
// the run's own writes see a directory that the run would make.
std::string real_directory(const std::string& directory) {
  if (std::optional<std::string> real = real_path(directory.empty() ? "." : directory)) return *real;
  size_t end = directory.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = directory.rfind('/', end);
  std::string head = slash == std::string::npos ? "." : directory.substr(0, slash + 1);
  std::string last = directory.substr(slash + 1, end - slash);
  std::string above = real_directory(head);
  if (last == ".") return above;
  if (last == "..") return above == "/" ? above : above.substr(0, std::max<size_t>(above.rfind('/'), 1));
  return (above == "/" ? above : above + "/") + last;
}

// Where an open of `path` would land: a symbolic link followed to where it
// points (a dangling one too), a directory by its real path, else the real
// path of the directory the file would be created in with the last part.
std::string location(const std::string& path, int links = 0) {
  struct stat status;
  if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && links < 40) {
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length > 0) {
      std::string followed(target, static_cast<size_t>(length));
      if (followed[0] != '/') {
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) followed = path.substr(0, slash + 1) + followed;
      }
      return location(followed, links + 1);
    }
  }
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return real_directory(path);
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return real_directory(path);
  std::string real = real_directory(directory);
  return (real == "/" ? real : real + "/") + last;
}

bool inside(const std::string& path, const std::string& directory) {
  std::string prefix = directory == "/" ? directory : directory + "/";
  return path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size();
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The entry of `directory` that is the file (device, inode), or empty.
std::string entry_that_is(const std::string& directory, const struct stat& file) {
  struct Closer {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, Closer> listing(opendir(directory.c_str()));
  if (!listing) return "";
  while (dirent* entry = readdir(listing.get())) {
    struct stat status;
    if (fstatat(dirfd(listing.get()), entry->d_name, &status, 0) == 0 && same_file(status, file) &&
        !S_ISDIR(status.st_mode))
      return join_name(directory, entry->d_name);
  }
  return "";
}

const char* const kInputDirectories[] = {"JPEGImages", "Annotations", "ImageSets/Main"};

}  // namespace

std::string join_name(const std::string& directory, const char* name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::optional<PlaceRefusal> refuse_file_place(const std::string& file,
                                              const OwnFilePlaces& places,
                                              std::string* file_location) {
  std::string at = location(file);
  if (file_location) *file_location = at;
  std::optional<std::string> output_at;
  if (places.output_root) output_at = location(*places.output_root);

  for (const std::string& root : places.input_roots) {
    for (const char* name : kInputDirectories) {
      std::string directory = join_name(root, name), where = location(directory);
      if (at == where) return PlaceRefusal{"is input directory", directory};
      if (inside(at, where)) return PlaceRefusal{"is inside input directory", directory};
    }
    std::string where = location(root);
    if (at == where) return PlaceRefusal{"is input root", root};
    // An output root made inside an input is the output's, not the input's.
    bool in_nested_output =
        output_at && inside(*output_at, where) && (at == *output_at || inside(at, *output_at));
    if (inside(at, where) && !in_nested_output) return PlaceRefusal{"is inside input root", root};
  }
  if (output_at && at == *output_at) return PlaceRefusal{"is output root", *places.output_root};
  for (const std::string& directory : places.output_directories) {
    std::string where = location(directory);
    if (at == where) return PlaceRefusal{"is output directory", directory};
    if (inside(at, where)) return PlaceRefusal{"is inside output directory", directory};
  }

  struct stat existing;
  bool exists = stat(file.c_str(), &existing) == 0;
  auto is_own = [&](const std::string& own, const std::string& own_at) {
    struct stat status;
    return own_at == at ||
           (exists && stat(own.c_str(), &status) == 0 && same_file(status, existing));
  };
  if (places.report && is_own(*places.report, location(*places.report)))
    return PlaceRefusal{"is report file", *places.report};
  for (const OwnFilePlaces::EarlierFile& earlier : places.earlier_files)
    if (is_own(earlier.path, earlier.location))
      return PlaceRefusal{"was written earlier in this run as", earlier.path};
  if (!exists) return std::nullopt;
  const std::pair<int, const char*> streams[] = {{STDOUT_FILENO, "is the standard output"},
                                                 {STDERR_FILENO, "is the standard error"}};
  for (const auto& [fd, what] : streams) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && same_file(stream, existing)) return PlaceRefusal{what, ""};
  }
  // Another name of an input's or an output's file: only a file of several
  // links can be.
  if (S_ISREG(existing.st_mode) && existing.st_nlink > 1) {
    for (const std::string& root : places.input_roots) {
      for (const char* name : kInputDirectories) {
        std::string input = entry_that_is(join_name(root, name), existing);
        if (!input.empty()) return PlaceRefusal{"is input file", input};
      }
      std::string input = entry_that_is(root, existing);
      if (!input.empty()) return PlaceRefusal{"is input file", input};
    }
    for (const std::string& directory : places.output_directories) {
      std::string output = entry_that_is(directory, existing);
      if (!output.empty()) return PlaceRefusal{"is output file", output};
    }
  }
  return std::nullopt;
}

}  // namespace corvane
