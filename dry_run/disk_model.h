// The disk as a run would leave it, for the dry run: what is on disk now,
// read and never changed, with the run's own effects (the directories it
// creates, the files it writes and the mode bits it gives them) kept in
// memory on top.
//
// A place is named by the real path of its directory (symbolic links
// resolved, as far as the directory exists on disk) and its own name, so
// that two spellings of one place meet the same effects.  The questions are
// the ones the run's operations put to the kernel, answered with the errno
// the kernel would give: 0 when the operation would succeed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "host/strings.h"

namespace corvane::command {

struct FileStatus {
  int error = 0;  // 0: it exists; else the errno of stat()
  mode_t mode = 0;
  std::uint64_t device = 0, inode = 0;
  uid_t owner = 0;

  bool exists() const { return error == 0; }
  bool is_directory() const;
  bool is_named_pipe() const;
  bool same_file(const FileStatus& other) const {
    return exists() && other.exists() && device == other.device && inode == other.inode;
  }
};

class DiskModel {
 public:
  // `umask`: the mask the run's creations would be made under.
  explicit DiskModel(mode_t umask);

  // stat(path): symbolic links followed.
  FileStatus status(const std::string& path);
  // stat(path) of a file the run opens for reading, and in *readable
  // whether that open (O_RDONLY) would succeed on something that is no
  // directory.  One open of the file answers both, and whether it is a
  // link, unless its last part is a link or the open fails.
  FileStatus source_status(const std::string& path, bool* readable);
  // The caller has opened `path` for reading with O_NOFOLLOW, and fstat()
  // of it gave `st`: what source_status() needs to know of it.
  void opened_for_reading(const std::string& path, const struct stat& st);
  // Whether `path` names a place in a directory the run makes: nothing is
  // there on disk, so a write there can reach no file that exists now.
  bool in_created_directory(const std::string& path);
  // lstat(path) succeeds.
  bool entry_exists(const std::string& path);

  // mkdir(path, 0777): the errno it would meet; on success the directory
  // exists from now on.
  int make_directory(const std::string& path);
  // The directory exists from now on, whatever mkdir would have met: the
  // dry run goes on as if it had been made.
  void force_directory(const std::string& path);

  // os.makedirs(path): 0, or the errno of the mkdir that fails, with the
  // path that mkdir was given in *failed; the directories it makes exist
  // from now on.  It goes one level down per missing ancestor, in the
  // interpreter a recursion: kTooDeep when it would reach level `deepest`
  // (the top call is level 1) with a path that still has a head to split,
  // where the interpreter's recursion limit stops it.
  static constexpr int kTooDeep = -1;
  int make_directories(const std::string& path, long deepest, std::string* failed);

  // open(path, O_WRONLY | O_CREAT | O_TRUNC): the errno it would meet.
  int open_for_writing(const std::string& path);
  // Records the file the open made or truncated; a new file gets
  // 0666 & ~umask, an existing one keeps its bits.
  void record_written(const std::string& path);

  // chmod(path, mode): the errno it would meet; on success the file has
  // those bits from now on.
  int change_mode(const std::string& path, mode_t mode);

  // The file a write to `path` lands on, named as one name for it: two
  // spellings of it, or two links to it, give the same.
  std::string landing(const std::string& path);

 private:
  // Where `path` leads: the key of the place (its directory's real path
  // and its own name), whether that directory is one the run made (then
  // nothing is there but what the run put there), and whether the path is
  // a symbolic link on disk.  What the disk answered for the path itself
  // is kept beside it, once asked: the dry run changes nothing on disk.
  struct Place {
    std::string path, key;
    bool in_created = false;
    bool is_link = false;
    std::optional<FileStatus> on_disk;  // stat()
    std::optional<bool> readable;       // open(O_RDONLY) of no directory
  };
  // What the kernel's walk makes of `path`: the errno it meets on the way
  // (a path or a part too long, a part before `..` or `/` that is no
  // directory, on disk or among what the run made), or 0 and the path with
  // every `x/..` taken as the kernel takes it, from where x physically is.
  // A path with no `..` and no part too long is left as it is.
  struct Walked {
    int error = 0;
    std::string path;
  };
  Walked walk(const std::string& path);
  // `opened`: the path opened with O_NOFOLLOW had that fstat(), so it is
  // no link and its status is known.
  Place& place(const std::string& path, const struct stat* opened = nullptr);
  std::string real_directory(const std::string& directory);
  // The place a last link that resolves to nothing names: its target,
  // links followed as far as they lead, in its directory's real path.
  std::string link_target(const std::string& path);
  // The run's effect at the place, if any.
  const FileStatus* effect_at(const Place& where) const;
  // Whether a directory lets us create entries in it (write and search).
  int creatable_in(const std::string& directory);
  // Whether an existing file lets us open it for writing.
  int writable(const std::string& path, const FileStatus& status);

  mode_t umask_;
  uid_t user_;
  std::uint64_t next_inode_ = 1;
  // What the run made or changed, by place key, as stat() would then give it.
  std::unordered_map<std::string, FileStatus> effects_;
  std::unordered_map<std::string, std::string> real_dirs_;   // directory -> its key
  // The places of the last few paths asked about: one step asks about the
  // same two or three paths several times.
  Place recent_[4];
  unsigned next_recent_ = 0;
};

// posixpath.split, posixpath.join of two parts, posixpath.basename and
// posixpath.normpath, on byte strings (a NUL is a byte like any other).
std::pair<std::string, std::string> split_path(const std::string& path);
std::string join_path(const std::string& directory, const std::string& name);
std::string base_name(const std::string& path);
std::string normal_path(const std::string& path);

// posixpath.realpath, asking the disk as it does: symbolic links resolved
// part by part, a missing tail kept as written, a link loop met as the
// interpreter's version meets it (`rules`).  Nothing where the
// interpreter's raises: a NUL in a part it examines (but on 3.9), a chain
// of links deeper than its recursion goes, or a relative path without a
// working directory.
std::optional<std::string> real_path(const std::string& path,
                                     const RealPathRules& rules = realpath_rules());

}  // namespace corvane::command
