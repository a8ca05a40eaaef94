// Reading ahead: worker threads that open and read the small input files
// the run's native copies and parses will take, for the names ahead of the
// current one, while the body's thread makes every write, prints every line
// and makes every call into the interpreter, in order, as without them.
//
// The readers only read.  They never hold the interpreter's lock or call
// into it, never open anything but a regular file (a named pipe's writer
// stays unwoken), and open with O_NOATIME where the kernel allows it.  What
// a reader read is used only when the turn's own stat of the path shows the
// very file the reader read: device, inode, mode, size and the modification
// and change times; otherwise the turn reads for itself, as it always did.
// This file knows nothing of the interpreter (readahead/reading.h starts
// the readers for a run).
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::readahead {

// The largest file read ahead: a larger one is copied by the kernel's copy
// (which may share extents), and parsed in blocks, as without the readers.
constexpr size_t kLargestFile = 65536;
// The window: how many of the plan's files past the turn's may be read, and
// how many bytes may be held, at most.
constexpr size_t kWindowFiles = 128;  // 64 names of two files
constexpr size_t kWindowBytes = 32 << 20;

// What a reader makes of the bytes of a file the plan marks for it, on the
// reader's thread, for the turn to take with the bytes (the classes of an
// annotation the run copies: merge/written_classes.h).  A digester calls
// nothing of the interpreter's; nullptr when it makes nothing.
class Digest {
 public:
  virtual ~Digest() = default;
};
using Digester = std::unique_ptr<Digest> (*)(std::string_view bytes);

// The files of a run, in the order the turns take them.  Each is a name of
// a listing in one of the plan's directories: the path os.path.join makes
// of the two, or, for an image, of the directory and the name's stem (as
// os.path.splitext splits it) with ".jpg".
class Plan {
 public:
  // The index of a directory, for add().
  uint8_t directory(std::string_view path);
  // Keeps <name> for the files added with it; returns its handle.
  uint32_t name(std::string_view name);
  // `digested`: the window's digester, if any, is given its bytes.
  void add(uint8_t directory, uint32_t name, bool image, bool digested = false);
  bool digested(size_t i) const { return files_[i].digested; }

  size_t size() const { return files_.size(); }
  std::string path(size_t i) const;
  // Whether path(i) is <path>, without making it.
  bool is(size_t i, std::string_view path) const;

 private:
  struct File {
    uint32_t name;
    uint8_t directory;
    bool image;
    bool digested;
  };
  // The two parts and the suffix of file i's path, the separator included
  // in the directory's part.
  void parts(size_t i, std::string_view* directory, std::string_view* name,
             std::string_view* suffix) const;

  std::vector<std::string> directories_;  // each with its separator, as join adds it
  std::string names_;
  std::vector<uint32_t> name_ends_;  // the names, back to back; where each ends
  std::vector<File> files_;
};

// The readers over one plan: started by the constructor, stopped and
// joined by the destructor, which also frees whatever they read.
class Window {
 public:
  Window(Plan plan, int readers, Digester digester = nullptr);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // At the turn of the file <path>, whose stat by path the turn has just
  // made (`status`): true with the file's bytes in <bytes>, valid until the
  // next take(), when a reader read that same file; else false, and the
  // turn reads for itself.  The plan's files before <path> are done with:
  // what was read of them is dropped.  Only from the one thread that runs
  // the body.
  // With <digest>, it also gets what the digester made of them, if anything.
  bool take(const char* path, const struct stat& status, std::string_view* bytes,
            std::unique_ptr<Digest>* digest = nullptr);

  // For the tests: waits until a reader has read file i of the plan, or
  // given it up; true when its bytes are held.
  bool wait_until_read(size_t i);

 private:
  // free: nothing held; reading: a reader reads it; abandoned: the turn
  // has passed it while a reader reads it; held: its bytes wait for the
  // turn; lent: the turn has them, until its next take(); given up.
  enum class State : uint8_t { free, reading, abandoned, held, lent, given_up };
  // Bytes in a block kept from one file to the next, so that neither the
  // readers nor the turn allocate or free memory for every file.
  struct Bytes {
    std::unique_ptr<char[]> data;
    size_t capacity = 0, size = 0;
  };
  struct Slot {
    size_t file = SIZE_MAX;  // the plan's file it is for
    State state = State::free;
    Bytes bytes;
    struct stat status;
    std::unique_ptr<Digest> digest;
  };

  void read_on();
  Slot& slot(size_t i) { return slots_[i % kWindowFiles]; }
  // Frees slot i, or marks it abandoned while a reader still reads it.
  void drop(size_t i);

  // What each turn found, counted by the turn alone (its thread's), shown
  // when CORVANE_READAHEAD_COUNTS=1.
  struct Counts {
    size_t taken = 0, not_reached = 0, being_read = 0, given_up = 0, changed = 0,
           lock_busy = 0, unplanned = 0;
  };

  const Plan plan_;
  Counts counts_;
  bool counting_ = false;
  double started_ = 0, turn_user_ = 0, turn_system_ = 0;
  const Digester digester_;
  std::mutex mutex_;
  // Signalled for the readers only when they are to stop, and for a test
  // that waits; readers that find no work look again after a while, so
  // that the turn never pays for waking them.
  std::condition_variable changed_;
  std::vector<Slot> slots_{kWindowFiles};
  size_t turn_ = 0;          // the files before it are done with
  // Where the turn's search starts: past the last file a turn found, the
  // lock taken or not, so that turns that met the lock busy leave the
  // search where the passes are.  The body's thread's alone.
  size_t searched_ = 0;
  size_t next_ = 0;          // the next file a reader takes up
  size_t lent_ = SIZE_MAX;   // the file whose bytes the turn holds
  size_t held_bytes_ = 0;
  int waiting_tests_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> readers_;
};

// The bytes read ahead of <path> for the run in progress (Window::take of
// the current window); false when no readers run.
bool take(const char* path, const struct stat& status, std::string_view* bytes,
          std::unique_ptr<Digest>* digest = nullptr);

// The window take() asks, or nullptr: set by the run while its readers run.
void set_current(Window* window);
// Whether readers run for the run in progress: a turn that would make a
// call of its own only to ask take() makes it only then.
bool reading();

// How many readers a run starts: CORVANE_READERS when it is set to a
// count (at most 8; 0 turns them off), else one fewer than the processors
// this process may run on, at most two: none on one processor.
int reader_count();

}  // namespace corvane::readahead
