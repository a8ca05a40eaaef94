#include "observe/report_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace corvane::command::observe {
namespace {

// os.path.join(root, name) for a plain name.
std::string join(const std::string& root, const char* name) {
  if (root.empty() || root.back() == '/') return root + name;
  return root + "/" + name;
}

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Where an open of `path` would land: a symbolic link followed to where it
// points (a dangling one too), an existing directory by its real path, else
// the real path of the directory the file would be created in with the
// last part.  Nothing when that directory does not exist: the open fails.
std::optional<std::string> location(const std::string& path, int links = 0) {
  struct stat status;
  if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0 || links >= 40) return std::nullopt;
    std::string followed(target, static_cast<size_t>(length));
    if (followed[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) followed = path.substr(0, slash + 1) + followed;
    }
    return location(followed, links + 1);
  }
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return real_path(path);
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::optional<std::string> real = real_path(directory);
  if (!real) return std::nullopt;
  return (*real == "/" ? *real : *real + "/") + last;
}

bool inside(const std::string& path, const std::string& directory) {
  std::string prefix = directory == "/" ? directory : directory + "/";
  return path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size();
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
    if (fstatat(dirfd(listing.get()), entry->d_name, &status, 0) == 0 &&
        status.st_dev == file.st_dev && status.st_ino == file.st_ino)
      return join(directory, entry->d_name);
  }
  return "";
}

}  // namespace

std::string shown_path(const std::string& path) {
  char quote = path.find('\'') != std::string::npos && path.find('"') == std::string::npos ? '"'
                                                                                           : '\'';
  std::string shown(1, quote);
  for (unsigned char c : path) {
    if (c == quote || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      shown += escape;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown + quote;
}

std::optional<std::string> refuse_report_place(const std::string& file,
                                               const std::vector<std::string>& roots) {
  std::optional<std::string> report = location(file);
  if (!report) return std::nullopt;  // its open fails, and says why
  auto refusal = [&file](const std::string& what, const std::string& place) {
    return "report file " + shown_path(file) + " " + what + " " + shown_path(place);
  };
  struct Place {
    std::string path;
    const char* is;
    const char* is_inside;  // nullptr: only the place itself is refused
  };
  std::vector<Place> places;
  std::vector<std::string> input_directories;
  for (size_t i = 0; i < roots.size() && i < 2; ++i) {
    places.push_back({roots[i], "is input root", nullptr});
    for (const char* name : {"JPEGImages", "Annotations"}) {
      input_directories.push_back(join(roots[i], name));
      places.push_back({input_directories.back(), "is input directory",
                        "is inside input directory"});
    }
  }
  if (roots.size() >= 3) {
    places.push_back({roots[2], "is output root", nullptr});
    for (const char* name : {"JPEGImages", "Annotations"})
      places.push_back({join(roots[2], name), "is output directory", "is inside output directory"});
  }
  for (const Place& place : places) {
    std::optional<std::string> where = location(place.path);
    if (!where) continue;
    if (*report == *where) return refusal(place.is, place.path);
    if (place.is_inside && inside(*report, *where)) return refusal(place.is_inside, place.path);
  }
  struct stat existing;
  if (stat(file.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return std::nullopt;
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && out.st_dev == existing.st_dev &&
      out.st_ino == existing.st_ino)
    return "report file " + shown_path(file) + " is the standard output";
  // Another name of an input's file: only a file of several links can be.
  if (existing.st_nlink > 1)
    for (const std::string& directory : input_directories) {
      std::string input = entry_that_is(directory, existing);
      if (!input.empty()) return refusal("is input file", input);
    }
  return std::nullopt;
}

ReportFile::ReportFile(const std::string& file, Clock clock, std::string* error)
    : clock_(std::move(clock)) {
  fd_ = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0) {
    *error = std::strerror(errno);
    return;
  }
  flushed_at_ = clock_();
}

ReportFile::~ReportFile() {
  flush();
  if (fd_ >= 0) close(fd_);
}

void ReportFile::write(const std::string& line) {
  if (fd_ < 0 || !failure_.empty()) return;
  pending_ += line;
  constexpr size_t kBlock = 1 << 16;
  if (pending_.size() >= kBlock || clock_() - flushed_at_ >= 0.1) flush();
}

void ReportFile::flush() {
  if (fd_ < 0 || !failure_.empty()) return;
  size_t done = 0;
  while (done < pending_.size()) {
    ssize_t wrote = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      failure_ = std::strerror(wrote < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<size_t>(wrote);
  }
  pending_.clear();
  flushed_at_ = clock_();
}

}  // namespace corvane::command::observe
