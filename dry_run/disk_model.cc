#include "dry_run/disk_model.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "native/files.h"
#include "readahead/window.h"

namespace corvane::command {
namespace {

// A place no file on disk can share: the run's own new files and
// directories.
constexpr std::uint64_t kCreatedDevice = ~std::uint64_t{0};

FileStatus from_stat(const struct stat& st) {
  FileStatus status;
  status.mode = st.st_mode;
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.owner = st.st_uid;
  return status;
}

FileStatus stat_on_disk(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    FileStatus missing;
    missing.error = errno;
    return missing;
  }
  return from_stat(st);
}

std::string without_trailing_slashes(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;  // "" or only slashes
  return path.substr(0, end + 1);
}

}  // namespace

bool FileStatus::is_directory() const { return exists() && S_ISDIR(mode); }
bool FileStatus::is_named_pipe() const { return exists() && S_ISFIFO(mode); }

std::pair<std::string, std::string> split_path(const std::string& path) {
  size_t cut = path.rfind('/') + 1;  // 0 when there is no slash
  std::string head = path.substr(0, cut), tail = path.substr(cut);
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
    head = head.substr(0, head.find_last_not_of('/') + 1);
  return {head, tail};
}

std::string join_path(const std::string& directory, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string normal_path(const std::string& path) {
  if (path.empty()) return ".";
  // One or two leading slashes are kept; three or more are one.
  size_t leading = path.compare(0, 2, "//") == 0 && path.compare(0, 3, "///") != 0 ? 2
                   : path[0] == '/'                                              ? 1
                                                                                 : 0;
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != ".." || (!leading && parts.empty()) || (!parts.empty() && parts.back() == ".."))
      parts.push_back(std::move(part));
    else if (!parts.empty())
      parts.pop_back();
  }
  std::string normal(leading, '/');
  for (size_t i = 0; i < parts.size(); ++i) normal += (i ? "/" : "") + parts[i];
  return normal.empty() ? "." : normal;
}

namespace {

using Seen = std::unordered_map<std::string, std::optional<std::string>>;

// Links resolved inside links, at most: as deep as the interpreter's
// recursion limit lets its own resolution nest, and far short of our stack.
constexpr int kDeepestLink = 1000;

// posixpath._joinrealpath: <rest> from `at` on resolved onto the resolved
// <path>, in place, so that a path of many parts costs no more than its
// length.  False when it met a link loop (what is left joined on
// unresolved); nothing when the interpreter's would raise.  `seen`: each
// link met, and where it led once resolved (nothing while it is being
// resolved).
std::optional<bool> join_real_path(std::string& path, const std::string& rest, size_t at,
                                   Seen& seen, int depth, const RealPathRules& rules) {
  if (depth > kDeepestLink) return std::nullopt;
  if (at < rest.size() && rest[at] == '/') {
    ++at;
    path = "/";
  }
  auto remainder = [&] { return at < rest.size() ? rest.substr(at) : std::string(); };
  while (at < rest.size()) {
    size_t cut = std::min(rest.find('/', at), rest.size());
    std::string_view name(rest.data() + at, cut - at);
    at = cut + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else if (base_name(path) == "..") {
        path += "/..";  // join(join(head, ".."), ".."), as the path is built
      } else {
        path.resize(path.rfind('/') + 1);  // its head, as split_path gives it
        if (path.find_first_not_of('/') != std::string::npos)
          path.resize(path.find_last_not_of('/') + 1);
      }
      continue;
    }
    bool has_nul = name.find('\0') != std::string_view::npos;
    if (has_nul && rules.nul_part_raises) return std::nullopt;  // lstat refuses it
    size_t before = path.size();
    if (!path.empty() && path.back() != '/') path += '/';
    path.append(name);
    if (has_nul) continue;  // no link, as islink tells
    // A path the kernel finds too long is no link, as lstat tells.
    struct stat st;
    if (path.size() >= PATH_MAX || lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      continue;
    std::string link = path;
    path.resize(before);
    auto found = seen.find(link);
    if (found != seen.end()) {
      if (!found->second) {
        path = join_path(link, remainder());
        return false;
      }
      path = *found->second;
      continue;
    }
    seen.emplace(link, std::nullopt);
    std::string target(PATH_MAX, '\0');  // as os.readlink reads it
    ssize_t length = readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    target.resize(static_cast<size_t>(length));
    std::optional<bool> resolved = join_real_path(path, target, 0, seen, depth + 1, rules);
    if (!resolved) return std::nullopt;
    if (!*resolved) {
      path = join_path(path, remainder());
      return false;
    }
    seen[link] = path;
  }
  return true;
}

// posixpath.realpath from 3.13 on: one walk over a stack of the parts
// still to resolve, the path absolute throughout.  A link met again while
// it is being resolved is kept as a plain part; `seen` takes each link's
// resolution when the marker behind its target's parts comes off.
std::optional<std::string> real_path_by_stack(const std::string& filename) {
  std::vector<std::optional<std::string>> rest;  // nothing: the marker
  auto push_parts = [&rest](const std::string& text) {
    for (size_t end = text.size();;) {
      size_t cut = end == 0 ? std::string::npos : text.rfind('/', end - 1);
      if (cut == std::string::npos) {
        rest.emplace_back(text.substr(0, end));
        return;
      }
      rest.emplace_back(text.substr(cut + 1, end - cut - 1));
      end = cut;
    }
  };
  push_parts(filename);
  std::string path = "/";
  if (filename.empty() || filename[0] != '/') {
    char* directory = getcwd(nullptr, 0);
    if (!directory) return std::nullopt;
    path = directory;
    free(directory);
  }
  Seen seen;
  while (!rest.empty()) {
    std::optional<std::string> name = std::move(rest.back());
    rest.pop_back();
    if (!name) {
      seen[*rest.back()] = path;
      rest.pop_back();
      continue;
    }
    if (name->empty() || *name == ".") continue;
    if (*name == "..") {
      path.resize(std::max<size_t>(path.rfind('/'), 1));
      continue;
    }
    if (name->find('\0') != std::string::npos) return std::nullopt;  // lstat refuses it
    std::string link = path == "/" ? path + *name : path + "/" + *name;
    struct stat st;
    if (link.size() >= PATH_MAX || lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = std::move(link);
      continue;
    }
    auto found = seen.find(link);
    if (found != seen.end()) {
      path = found->second ? *found->second : link;
      continue;
    }
    std::string target(PATH_MAX, '\0');  // as os.readlink reads it
    ssize_t length = readlink(link.c_str(), target.data(), target.size());
    if (length < 0) {
      path = std::move(link);
      continue;
    }
    target.resize(static_cast<size_t>(length));
    seen.emplace(link, std::nullopt);
    if (!target.empty() && target[0] == '/') path = "/";
    rest.emplace_back(std::move(link));
    rest.emplace_back(std::nullopt);
    push_parts(target);
  }
  return path;
}

}  // namespace

std::optional<std::string> real_path(const std::string& path, const RealPathRules& rules) {
  if (rules.keeps_looping_link) return real_path_by_stack(path);
  std::string resolved;
  Seen seen;
  if (!join_real_path(resolved, path, 0, seen, 0, rules)) return std::nullopt;
  // posixpath.abspath
  if (resolved.empty() || resolved[0] != '/') {
    char* directory = getcwd(nullptr, 0);
    if (!directory) return std::nullopt;
    resolved = join_path(directory, resolved);
    free(directory);
  }
  return normal_path(resolved);
}

DiskModel::DiskModel(mode_t umask) : umask_(umask), user_(geteuid()) {}

std::string DiskModel::real_directory(const std::string& directory) {
  auto found = real_dirs_.find(directory);
  if (found != real_dirs_.end()) return found->second;
  // A directory the interpreter cannot resolve (no working directory, a
  // NUL) is a place of its own: no real path starts with a NUL.
  std::optional<std::string> key = real_path(directory);
  if (!key) key = std::string(1, '\0') + normal_path(directory);
  // The paths a run uses are few and short; the many long ones of an odd
  // path's levels are not kept.
  if (directory.size() < PATH_MAX) real_dirs_.emplace(directory, *key);
  return std::move(*key);
}

DiskModel::Place& DiskModel::place(const std::string& path, const struct stat* opened) {
  for (Place& known : recent_)
    if (!known.key.empty() && known.path == path) {
      if (opened && !known.in_created) {
        known.is_link = false;
        known.on_disk = from_stat(*opened);
        known.readable = !S_ISDIR(opened->st_mode);
      }
      return known;
    }
  Place& where = recent_[next_recent_++ % 4];
  where = Place{path, "", false, false, std::nullopt, std::nullopt};
  auto [head, tail] = split_path(without_trailing_slashes(path));
  if (tail.empty() || tail == "." || tail == "..") {
    where.key = real_directory(path);
    return where;
  }
  std::string directory = real_directory(head.empty() ? "." : head);
  auto parent = effects_.find(directory);
  where.in_created = parent != effects_.end() && parent->second.device == kCreatedDevice;
  where.key = join_path(directory, tail);
  if (where.in_created) return where;
  if (opened) {
    where.on_disk = from_stat(*opened);
    where.readable = !S_ISDIR(opened->st_mode);
    return where;
  }
  // A symbolic link leads the run's writes to where it points.
  struct stat st;
  char resolved[PATH_MAX];
  where.is_link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (where.is_link) where.key = realpath(path.c_str(), resolved) ? resolved : link_target(path);
  return where;
}

std::string DiskModel::link_target(const std::string& path) {
  // A link that leads nowhere yet: a write through it creates the last
  // link's target, which another link to the same place then finds.
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    ssize_t length = readlink(at.c_str(), target, sizeof target);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) break;
    std::string next(target, static_cast<size_t>(length));
    if (next[0] != '/') {
      std::string head = split_path(at).first;
      next = join_path(head.empty() ? "." : head, next);
    }
    at = next;
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
  }
  auto [head, tail] = split_path(without_trailing_slashes(at));
  return join_path(real_directory(head.empty() ? "." : head), tail);
}

std::string DiskModel::landing(const std::string& path) {
  Walked walked = walk(path);
  if (walked.error || walked.path.empty()) return path;
  return place(walked.path).key;
}

const FileStatus* DiskModel::effect_at(const Place& where) const {
  auto found = effects_.find(where.key);
  return found == effects_.end() ? nullptr : &found->second;
}

DiskModel::Walked DiskModel::walk(const std::string& path) {
  if (path.size() >= PATH_MAX) return {ENAMETOOLONG, ""};
  bool plain = true;
  for (size_t start = 0; start <= path.size() && plain;) {
    size_t end = std::min(path.find('/', start), path.size());
    plain = end - start <= NAME_MAX && path.compare(start, end - start, "..") != 0;
    start = end + 1;
  }
  if (plain) return {0, path};
  // Part by part, as the kernel looks each up in the directory before it.
  std::string at = path[0] == '/' ? "/" : "";
  for (size_t start = 0; start < path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part.size() > NAME_MAX) return {ENAMETOOLONG, ""};
    if (part == "..") {
      std::string physical = place(at.empty() ? "." : at).key;
      at = physical == "/" ? physical : split_path(physical).first;
    } else {
      at = join_path(at, part);
    }
    if (start >= path.size()) break;  // the last part: the operation's own
    FileStatus directory = status(at);
    if (!directory.exists()) return {directory.error, ""};
    if (!directory.is_directory()) return {ENOTDIR, ""};
  }
  if (at.empty()) at = ".";
  return {0, path.back() == '/' && at.back() != '/' ? at + "/" : at};
}

FileStatus DiskModel::status(const std::string& given) {
  FileStatus status;
  if (given.empty()) {
    status.error = ENOENT;
    return status;
  }
  Walked walked = walk(given);
  if (walked.error) {
    status.error = walked.error;
    return status;
  }
  const std::string& path = walked.path;
  Place& where = place(path);
  if (const FileStatus* effect = effect_at(where)) return *effect;
  if (where.in_created) {
    status.error = ENOENT;
    return status;
  }
  if (!where.on_disk) where.on_disk = stat_on_disk(path);
  return *where.on_disk;
}

FileStatus DiskModel::source_status(const std::string& given, bool* readable) {
  Walked walked = walk(given);
  if (walked.error) {
    *readable = false;
    FileStatus status;
    status.error = walked.error;
    return status;
  }
  const std::string& path = walked.path;
  if (!path.empty()) {
    bool known = false;
    for (const Place& p : recent_) known |= !p.key.empty() && p.path == path && p.readable;
    if (!known) {
      // Read ahead, from this very file: a regular one, not a link, as
      // the open below finds it; the reader's open stands for that open.
      struct stat st;
      std::string_view ahead;
      if (readahead::reading() && path == given && lstat(path.c_str(), &st) == 0 &&
          S_ISREG(st.st_mode) && readahead::take(path.c_str(), st, &ahead)) {
        opened_for_reading(path, st);
      } else {
        // Not following a last link, the open tells the file itself apart;
        // a pipe or a device is known by its status, never opened.
        int fd = native::open_to_look(path.c_str(), false, &st);
        if (fd >= 0 || errno == 0) opened_for_reading(path, st);
        if (fd >= 0) close(fd);
      }
    }
  }
  FileStatus found = status(path);
  Place& where = place(path);
  if (!where.readable) {
    // A link, or a file the open refused: as the run's own open finds it.
    // A pipe or a device is not opened: its permissions say as much.
    struct stat st;
    int fd = native::open_to_look(path.c_str(), true, &st);
    if (fd >= 0) {
      where.readable = !S_ISDIR(st.st_mode);
      close(fd);
    } else {
      where.readable = errno == 0 && faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
    }
  }
  *readable = *where.readable;
  return found;
}

void DiskModel::opened_for_reading(const std::string& path, const struct stat& st) {
  if (!path.empty()) place(path, &st);
}

bool DiskModel::in_created_directory(const std::string& given) {
  Walked walked = walk(given);
  return !given.empty() && !walked.error && place(walked.path).in_created;
}

bool DiskModel::entry_exists(const std::string& given) {
  Walked walked = walk(given);
  if (given.empty() || walked.error) return false;
  const std::string& path = walked.path;
  const Place& where = place(path);
  if (const FileStatus* effect = effect_at(where)) return effect->exists();
  if (where.in_created) return false;
  // The entry itself, as mkdir finds it: trailing slashes do not make it
  // follow a link or look for a directory.
  struct stat st;
  return lstat(without_trailing_slashes(path).c_str(), &st) == 0;
}

int DiskModel::creatable_in(const std::string& directory) {
  const FileStatus* effect = effect_at(place(directory));
  if (effect && effect->device == kCreatedDevice)
    return user_ == 0 || (effect->mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR) ? 0 : EACCES;
  if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  // A removed directory (a working directory deleted under us) takes no
  // new entries.
  struct stat st;
  return ::stat(directory.c_str(), &st) == 0 && st.st_nlink == 0 ? ENOENT : 0;
}

int DiskModel::writable(const std::string& path, const FileStatus& status) {
  // What the run made or changed is ours to judge; the rest the kernel's.
  if (effect_at(place(path)) && status.owner == user_)
    return user_ == 0 || (status.mode & S_IWUSR) ? 0 : EACCES;
  if (status.device == kCreatedDevice) return 0;
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int DiskModel::make_directory(const std::string& given) {
  if (given.empty()) return ENOENT;
  Walked walked = walk(given);
  if (walked.error) return walked.error;
  const std::string& path = walked.path;
  if (entry_exists(path)) return EEXIST;
  FileStatus here = status(path);
  if (here.error != ENOENT) return here.error;  // a parent that is a file, or not searchable
  auto [head, tail] = split_path(without_trailing_slashes(path));
  std::string parent = head.empty() ? "." : head;
  FileStatus above = status(parent);
  if (!above.exists()) return above.error;
  if (!above.is_directory()) return ENOTDIR;
  if (int error = creatable_in(parent)) return error;
  force_directory(path);
  return 0;
}

int DiskModel::make_directories(const std::string& path, long deepest, std::string* failed) {
  // Down, until an ancestor exists: each level's path, a head of the one
  // above and so a beginning of `path` (kept as its length), and whether
  // its last part is ".".
  std::vector<std::pair<size_t, bool>> levels;
  for (std::string name = path;;) {
    if (static_cast<long>(levels.size()) + 1 >= deepest && name.find('/') != std::string::npos)
      return kTooDeep;
    auto [head, tail] = split_path(name);
    if (tail.empty()) std::tie(head, tail) = split_path(head);
    levels.emplace_back(name.size(), tail == ".");
    if (head.empty() || tail.empty() || status(head).exists()) break;
    name = std::move(head);
  }
  // Up: a level below the top swallows an EEXIST from the level under it,
  // and one whose last part is "." makes nothing once that level is made.
  for (size_t level = levels.size(); level-- > 0;) {
    auto [length, last_part_is_dot] = levels[level];
    if (level + 1 < levels.size() && last_part_is_dot) continue;
    std::string name = path.substr(0, length);
    int error = make_directory(name);
    if (error && (level == 0 || error != EEXIST)) {
      *failed = std::move(name);
      return error;
    }
  }
  return 0;
}

void DiskModel::force_directory(const std::string& given) {
  Walked walked = walk(given);
  // What the kernel cannot reach is kept where the path reads.
  const std::string& path = walked.error ? given : walked.path;
  for (Place& known : recent_) known = Place();  // what lies inside it has changed
  FileStatus made;
  made.mode = S_IFDIR | (0777 & ~umask_);
  made.device = kCreatedDevice;
  made.inode = next_inode_++;
  made.owner = user_;
  effects_[place(path).key] = made;
}

int DiskModel::open_for_writing(const std::string& given) {
  Walked walked = walk(given);
  if (walked.error) return walked.error;
  const std::string& path = walked.path;
  FileStatus here = status(path);
  if (here.exists()) return here.is_directory() ? EISDIR : writable(path, here);
  if (here.error != ENOENT) return here.error;
  if (path.empty()) return ENOENT;
  const Place& where = place(path);
  if (!effect_at(where) && where.is_link) {
    // A link to nothing: the open creates what it names.
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0) return errno;
    std::string linked(target, static_cast<size_t>(length));
    std::string through = join_path(split_path(path).first, linked);
    if (through == path) return ELOOP;
    return open_for_writing(through);
  }
  auto [head, tail] = split_path(path);
  std::string parent = head.empty() ? "." : head;
  FileStatus above = status(parent);
  if (!above.exists()) return above.error;
  if (!above.is_directory()) return ENOTDIR;
  return creatable_in(parent);
}

void DiskModel::record_written(const std::string& given) {
  Walked walked = walk(given);
  const std::string& path = walked.error ? given : walked.path;
  FileStatus now = status(path);
  if (!now.exists()) {
    now = FileStatus();
    now.mode = S_IFREG | (0666 & ~umask_);
    now.device = kCreatedDevice;
    now.inode = next_inode_++;
    now.owner = user_;
  }
  effects_[place(path).key] = now;
}

int DiskModel::change_mode(const std::string& given, mode_t mode) {
  Walked walked = walk(given);
  if (walked.error) return walked.error;
  const std::string& path = walked.path;
  FileStatus now = status(path);
  if (!now.exists()) return now.error;
  if (user_ != 0 && now.owner != user_) return EPERM;
  now.mode = (now.mode & S_IFMT) | (mode & 07777);
  effects_[place(path).key] = now;
  return 0;
}

}  // namespace corvane::command
