// The readers and their window.
//
// One mutex guards the window.  The body's thread moves the turn forward
// (take); a reader takes up the plan's next file while it lies within the
// window, reads it without the lock and hands it in.  A file the turn has
// passed while a reader still reads it is abandoned, and its bytes are
// dropped when the reader hands them in.
#include "readahead/window.h"

#include "readahead/background.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace corvane::readahead {
namespace {

// How far past the turn's place take() looks for its file: the files of a
// few turns that did not ask (a copy or parse the interpreter made).
constexpr size_t kLookAhead = 8;
// When the turn finds its file not yet read, the readers go on this many
// files past it: a reader that took up the next file would still be
// reading it when the turn, which reads for itself meanwhile, comes to it.
constexpr size_t kCatchUp = 8;
// How often the turn tries the lock before it reads for itself.
constexpr int kLockTries = 64;
// A reader that finds nothing to do looks again after this long.
constexpr auto kIdle = std::chrono::microseconds(200);
// A file changed within this long before its read is not kept: a change
// made after the read, within the same tick of the file system's clock,
// could leave the same change time (a tick is at most 10 ms).
constexpr long kSettledNanoseconds = 20'000'000;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file, unchanged, by what a stat shows.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

// Whether the change time lies at least kSettledNanoseconds before `read`.
bool settled(const struct timespec& changed, const struct timespec& read) {
  long long changed_ns = changed.tv_sec * 1'000'000'000LL + changed.tv_nsec;
  long long read_ns = read.tv_sec * 1'000'000'000LL + read.tv_nsec;
  return changed_ns + kSettledNanoseconds <= read_ns;
}

// Whether files of the file system of <handle> (device `device`) are read
// ahead: local file systems, whose reads change nothing but an access time
// and whose stat by path shows a change made since (not a network file
// system, whose stat may answer from a cache where an open would look
// again, nor FUSE or the kernel's own, where a read may wait or consume).
// Kept per device by each reader.
class FileSystems {
 public:
  bool read_ahead(int handle, dev_t device) {
    for (const auto& [known, allowed] : known_)
      if (known == device) return allowed;
    struct statfs fs;
    bool allowed = fstatfs(handle, &fs) == 0 && local(fs.f_type);
    known_.emplace_back(device, allowed);
    return allowed;
  }

 private:
  static bool local(__fsword_t type) {
    switch (static_cast<unsigned long>(type)) {
      case TMPFS_MAGIC:
      case RAMFS_MAGIC:
      case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
      case BTRFS_SUPER_MAGIC:
      case XFS_SUPER_MAGIC:
      case F2FS_SUPER_MAGIC:
      case OVERLAYFS_SUPER_MAGIC:
      case 0x2fc12fc1:  // ZFS
        return true;
      default:
        return false;
    }
  }

  std::vector<std::pair<dev_t, bool>> known_;
};

// Reads the whole of the regular file at <path> into <bytes>, with its
// status in <status>; false for anything else.  The path is first opened
// with O_PATH, which opens nothing of a named pipe or a device (their own
// open is never run, so a writer waiting on a pipe stays waiting), and only
// a regular file is then opened for reading, through that handle, so that
// it is the very file the handle's status showed.
bool read_file(const std::string& path, FileSystems& file_systems, std::unique_ptr<char[]>* data,
               size_t* capacity, size_t* size_read, struct stat* status) {
  struct timespec started;
  clock_gettime(CLOCK_REALTIME, &started);
  int handle = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (handle < 0) return false;
  struct stat before;
  int fd = -1;
  if (fstat(handle, &before) == 0 && S_ISREG(before.st_mode) &&
      before.st_size <= static_cast<off_t>(kLargestFile) &&
      file_systems.read_ahead(handle, before.st_dev)) {
    // The thread's own table, which need not be the process's.
    char reopen[56];
    std::snprintf(reopen, sizeof reopen, "/proc/thread-self/fd/%d", handle);
    // O_NOATIME is the owner's (or CAP_FOWNER's) alone: otherwise the
    // plain open, under which the read may set the access time.
    // Non-blocking: an open that would wait (a lease held elsewhere) fails.
    fd = open(reopen, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = open(reopen, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  close(handle);
  if (fd < 0) return false;
  // One byte more than the size, to see the end where the status put it.
  size_t size = static_cast<size_t>(before.st_size);
  if (*capacity < size + 1) {
    *capacity = std::max(size + 1, size_t{8192});
    *data = std::make_unique_for_overwrite<char[]>(*capacity);
  }
  // A read of a regular file that returns less than it asked for has met
  // the end: one call for the whole file, whose size the status after it
  // confirms (a file that grew or shrank since shows other times).
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, data->get() + got, size + 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got >= size) break;
  }
  bool unchanged = fstat(fd, status) == 0 && same_file(before, *status);
  close(fd);
  *size_read = got;
  return got == size && unchanged && settled(status->st_ctim, started);
}

// The processors this process may run on.
int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

Window* current = nullptr;

}  // namespace

// --- the plan --------------------------------------------------------------

uint8_t Plan::directory(std::string_view path) {
  std::string prefix(path);
  // os.path.join(a, b) puts a separator between them unless a is empty or
  // ends with one (b, a listed name, never begins with one).
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  directories_.push_back(std::move(prefix));
  return static_cast<uint8_t>(directories_.size() - 1);
}

uint32_t Plan::name(std::string_view name) {
  names_.append(name);
  name_ends_.push_back(static_cast<uint32_t>(names_.size()));
  return static_cast<uint32_t>(name_ends_.size() - 1);
}

void Plan::add(uint8_t directory, uint32_t name, bool image, bool digested) {
  files_.push_back({name, directory, image, digested});
}

void Plan::parts(size_t i, std::string_view* directory, std::string_view* name,
                 std::string_view* suffix) const {
  const File& file = files_[i];
  *directory = directories_[file.directory];
  uint32_t begin = file.name == 0 ? 0 : name_ends_[file.name - 1];
  std::string_view whole(names_.data() + begin, name_ends_[file.name] - begin);
  *name = whole;
  *suffix = {};
  if (!file.image) return;
  *suffix = ".jpg";
  // os.path.splitext: the stem ends at the last dot, unless only dots
  // come before it.
  size_t dot = whole.rfind('.');
  if (dot == std::string_view::npos) return;
  for (size_t j = 0; j < dot; ++j)
    if (whole[j] != '.') {
      *name = whole.substr(0, dot);
      return;
    }
}

std::string Plan::path(size_t i) const {
  std::string_view directory, name, suffix;
  parts(i, &directory, &name, &suffix);
  std::string path;
  path.reserve(directory.size() + name.size() + suffix.size());
  path.append(directory).append(name).append(suffix);
  return path;
}

bool Plan::is(size_t i, std::string_view path) const {
  std::string_view directory, name, suffix;
  parts(i, &directory, &name, &suffix);
  return path.size() == directory.size() + name.size() + suffix.size() &&
         path.starts_with(directory) && path.ends_with(suffix) &&
         path.substr(directory.size(), name.size()) == name;
}

// --- the window ------------------------------------------------------------

namespace {

// The calling thread's processor time, user and system, in seconds.
std::pair<double, double> thread_times() {
  struct rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const struct timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

Window::Window(Plan plan, int readers, Digester digester)
    : plan_(std::move(plan)), digester_(digester) {
  if (const char* setting = std::getenv("CORVANE_READAHEAD_COUNTS"); setting && *setting == '1') {
    counting_ = true;
    started_ = now();
    std::tie(turn_user_, turn_system_) = thread_times();
  }
  for (int i = 0; i < readers; ++i) {
    std::thread reader = background_thread([this] { read_on(); });
    if (!reader.joinable()) break;  // fewer readers, or none: the turns read for themselves
    readers_.push_back(std::move(reader));
  }
}

Window::~Window() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& reader : readers_) reader.join();
  // CORVANE_READAHEAD_COUNTS=1: how the turns fared, and the processor
  // time of the body's thread while the readers ran, for measuring.
  if (counting_) {
    auto [user, system] = thread_times();
    std::fprintf(stderr,
                 "corvane: read ahead: %zu readers, %zu files planned; turns: %zu took the bytes, "
                 "read for themselves %zu not yet reached, %zu being read, %zu given up, "
                 "%zu changed, %zu lock busy, %zu not in the plan; the turns' thread "
                 "%.3f s user %.3f s system in %.3f s\n",
                 readers_.size(), plan_.size(), counts_.taken, counts_.not_reached,
                 counts_.being_read, counts_.given_up, counts_.changed, counts_.lock_busy,
                 counts_.unplanned, user - turn_user_, system - turn_system_, now() - started_);
  }
}

void Window::read_on() {
  become_background("corvane-reader");
  // The block the next file is read into: the one a slot held last.
  Bytes spare;
  FileSystems file_systems;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_ || next_ >= plan_.size()) return;
    size_t i = next_;
    Slot& s = slot(i);
    if (i >= turn_ + kWindowFiles || held_bytes_ + kLargestFile > kWindowBytes ||
        (s.state != State::free && s.state != State::given_up && s.state != State::held)) {
      changed_.wait_for(lock, kIdle);
      continue;
    }
    // A slot still holding an earlier file's bytes is one the turn passed.
    if (s.state == State::held) held_bytes_ -= s.bytes.size;
    next_ = i + 1;
    s.file = i;
    s.state = State::reading;
    std::string path = plan_.path(i);
    lock.unlock();
    struct stat status;
    bool read =
        read_file(path, file_systems, &spare.data, &spare.capacity, &spare.size, &status);
    std::unique_ptr<Digest> digest;
    if (read && digester_ && plan_.digested(i))
      digest = digester_(std::string_view(spare.data.get(), spare.size));
    lock.lock();
    bool notify = waiting_tests_ > 0;
    if (s.state == State::abandoned || stopping_) {
      s.state = State::free;
    } else if (read) {
      std::swap(s.bytes, spare);
      s.digest = std::move(digest);
      s.status = status;
      s.state = State::held;
      held_bytes_ += s.bytes.size;
    } else {
      s.state = State::given_up;
    }
    if (notify) changed_.notify_all();
  }
}

void Window::drop(size_t i) {
  Slot& s = slot(i);
  if (s.file != i) return;
  switch (s.state) {
    case State::reading:
      s.state = State::abandoned;
      break;
    case State::held:
    case State::lent:
      held_bytes_ -= s.bytes.size;
      s.bytes.size = 0;
      s.digest.reset();
      s.state = State::free;
      break;
    case State::given_up:
      s.state = State::free;
      break;
    case State::free:
    case State::abandoned:
      break;
  }
}

bool Window::take(const char* path, const struct stat& status, std::string_view* bytes,
                  std::unique_ptr<Digest>* digest) {
  // The plan does not change and only this thread moves the turn: the
  // search needs no lock.
  std::string_view wanted(path);
  size_t end = std::min(plan_.size(), searched_ + kLookAhead);
  size_t k = searched_;
  while (k < end && !plan_.is(k, wanted)) ++k;
  if (k < end) searched_ = k + 1;
  // The turn does not wait for a reader that the system has put aside while
  // it holds the lock (a busy machine): after a few tries it reads for
  // itself, and the next turn moves the window on.
  std::unique_lock lock(mutex_, std::defer_lock);
  for (int tries = 0; !lock.try_lock(); ++tries) {
    if (tries == kLockTries) {
      ++counts_.lock_busy;
      return false;
    }
    std::this_thread::yield();
  }
  if (lent_ != SIZE_MAX) {
    drop(lent_);
    lent_ = SIZE_MAX;
  }
  if (k == end) {
    ++counts_.unplanned;
    return false;
  }
  for (size_t i = turn_; i < k && i < next_; ++i) drop(i);
  bool taken = false;
  Slot& s = slot(k);
  if (k < next_ && s.file == k && s.state == State::held && same_file(s.status, status)) {
    *bytes = std::string_view(s.bytes.data.get(), s.bytes.size);
    if (digest) *digest = std::move(s.digest);
    s.state = State::lent;
    lent_ = k;
    taken = true;
    ++counts_.taken;
  } else if (k < next_) {
    bool behind = s.file == k && s.state == State::reading;
    if (s.file != k)
      ++counts_.not_reached;  // passed over while the readers caught up
    else
      ++(behind ? counts_.being_read : s.state == State::held ? counts_.changed : counts_.given_up);
    drop(k);
    if (behind) next_ = std::max(next_, k + kCatchUp);
  } else {
    ++counts_.not_reached;
    next_ = std::max(next_, k + kCatchUp);
  }
  turn_ = k + 1;
  next_ = std::min(std::max(next_, turn_), plan_.size());
  return taken;
}

bool Window::wait_until_read(size_t i) {
  std::unique_lock lock(mutex_);
  ++waiting_tests_;
  for (;;) {
    if (i < turn_ || stopping_) break;
    const Slot& s = slot(i);
    if (i < next_ && s.file == i && (s.state == State::held || s.state == State::given_up)) break;
    if (readers_.empty()) break;
    changed_.wait(lock);
  }
  --waiting_tests_;
  const Slot& s = slot(i);
  return i >= turn_ && s.file == i && s.state == State::held;
}

// --- the run's window ------------------------------------------------------

bool take(const char* path, const struct stat& status, std::string_view* bytes,
          std::unique_ptr<Digest>* digest) {
  return current && current->take(path, status, bytes, digest);
}

void set_current(Window* window) { current = window; }

bool reading() { return current != nullptr; }

int reader_count() {
  if (const char* setting = std::getenv("CORVANE_READERS")) {
    char* end = nullptr;
    long count = std::strtol(setting, &end, 10);
    if (*setting >= '0' && *setting <= '9' && end && *end == '\0' && count <= 8)
      return static_cast<int>(count);
  }
  return std::clamp(processors() - 1, 0, 2);
}

}  // namespace corvane::readahead
