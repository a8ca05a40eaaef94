// shutil.copy(src, dst) for a regular file onto a new or regular
// destination that is not the source: the data, then the mode bits.
//
// The interpreter's copy tests the destination for a directory, compares
// the two files, refuses named pipes, opens both, copies in blocks and
// copies the mode with chmod.  Here a stat of the source and the
// destination's creation decide whether the call is that plain case; anything else (a directory, a pipe, a device,
// the same file, any failing call) is declined before the destination is
// opened, or, once it is, by giving the whole copy back to the interpreter,
// which opens and truncates the destination again.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/plain_path.h"
#include "native/copy_reach.h"
#include "native/files.h"
#include "native/native.h"
#include "native/reach.h"
#include "native/stand_in.h"
#include "readahead/window.h"

namespace corvane::native {
namespace {

// The kernel's copy in slices of this much, so that an interrupt is seen
// between them.
constexpr size_t kCopySlice = 8 << 20;
// The block of a copy by reads and writes.  A file of at most this much is
// copied in one read and one write: cheaper than the kernel's copy, which
// on a file system without shared extents moves the same pages through a
// pipe (measured on tmpfs and ext4 up to 256 KiB); a larger one may share
// extents, or be copied by the server, through the kernel's copy.
constexpr size_t kBlock = 65536;

// Writes the `size` bytes at `data` to `out`.  False on any failure.
bool write_all(int out, const char* data, size_t size) {
  for (size_t written = 0; written < size;) {
    if (interrupt_pending()) return false;
    ssize_t put = ::write(out, data + written, size - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(put);
  }
  return true;
}

// Copies the whole of `in` to `out`: a file larger than a block by the
// kernel's copy where it can, else in blocks.  Either stops once it has
// copied the `size` bytes the source's status gave: the call that would
// return nothing is not made.  False on any failure.
// `one_block` (when given) is set to the bytes when the whole file went in
// one read, valid until the next copy.
bool copy_data(int in, int out, off_t size, std::string_view* one_block = nullptr) {
  bool kernel_copy = size > static_cast<off_t>(kBlock);
  off_t copied = 0;
  for (;;) {
    if (interrupt_pending()) return false;
    if (kernel_copy) {
      ssize_t done = copy_file_range(in, nullptr, out, nullptr, kCopySlice, 0);
      if (done > 0) {
        copied += done;
        if (copied == size) return true;
        continue;
      }
      if (done == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM)
        return false;
      // Not between these files: on with plain blocks from where it stopped.
      kernel_copy = false;
    }
    static char buffer[kBlock];  // one copy at a time, on the body's thread
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!write_all(out, buffer, static_cast<size_t>(got))) return false;
    copied += got;
    if (copied == size) {
      if (one_block && copied == got) *one_block = std::string_view(buffer, static_cast<size_t>(got));
      return true;
    }
  }
}

// Closes the copy's destination `out`; true when that and the copy
// succeeded.  Tells written_whole, when it listens, of the bytes when it has
// them all, else of none, so that nothing stands for the file.
bool finish_copy(int out, bool copied, std::string_view bytes, bool whole,
                 readahead::Digest* digest = nullptr) {
  struct stat status;
  bool told = copied && written_whole && fstat(out, &status) == 0;
  if (close(out) != 0 || !copied) return false;
  if (told) written_whole->wrote(whole ? bytes : std::string_view(), status, whole ? digest : nullptr);
  return true;
}

// A descriptor closed when it goes out of scope, a refusal thrown through
// included.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes of `in` (fewer at its end), as the copy of
// `size` bytes would.  False on any failure.
bool read_up_to(int in, off_t size, std::string* bytes) {
  bytes->resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes->size()) {
    if (interrupt_pending()) return false;
    ssize_t got = read(in, bytes->data() + done, bytes->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes->resize(done);
  return true;
}

// Writes `bytes` as the copy of <source> (its status `from`) to
// <destination>, with the source's mode bits.
bool write_copy(const char* destination, const struct stat& from, Precheck* before,
                std::string_view bytes, readahead::Digest* digest = nullptr) {
  int out = open_for_writing(destination, &from, before);
  if (out < 0) return false;
  bool copied = write_all(out, bytes.data(), bytes.size()) && fchmod(out, from.st_mode & 07777) == 0;
  return finish_copy(out, copied, bytes, true, digest);
}

// With `holds`, the source's bytes are read into memory and shown to it
// before anything is opened for writing.
bool copy_plain_file(const char* source, const char* destination, Precheck* before,
                     const ByteLook* holds = nullptr, bool* held = nullptr) {
  // The source's kind before it is opened: a named pipe is never opened,
  // where a writer waiting on it would see it.  Then the source: the
  // interpreter's copy creates nothing when it cannot be read.
  struct stat from;
  if (stat(source, &from) != 0 || !S_ISREG(from.st_mode)) return false;
  // Read ahead, from this very file: its bytes stand for the source's
  // open and read (the same file, unchanged, opens and reads alike).
  std::string_view ahead;
  std::unique_ptr<readahead::Digest> digest;
  if (readahead::take(source, from, &ahead, written_whole ? &digest : nullptr)) {
    if (holds && (*holds)(ahead)) return *held = true;
    return write_copy(destination, from, before, ahead, digest.get());
  }
  Descriptor in(open(source, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  if (holds) {
    std::string bytes;
    if (!read_up_to(in.get(), from.st_size, &bytes)) return false;
    if ((*holds)(bytes)) return *held = true;
    return write_copy(destination, from, before, bytes);
  }
  int out = open_for_writing(destination, &from, before);
  if (out < 0) return false;
  std::string_view bytes;
  bool copied = copy_data(in.get(), out, from.st_size, written_whole ? &bytes : nullptr) &&
                fchmod(out, from.st_mode & 07777) == 0;
  return finish_copy(out, copied, bytes, bytes.size() == static_cast<size_t>(from.st_size));
}

}  // namespace

bool copy(PyObject* copy, PyObject* source, PyObject* destination, Precheck* before) {
  return stand_in<bool>(&Timings::copy, [&] {
    const char* from = plain_path(source);
    const char* to = plain_path(destination);
    return from && to && copy_reach().allows(copy) && copy_plain_file(from, to, before);
  });
}

bool copy_unless(PyObject* copy, PyObject* source, PyObject* destination, Precheck* before,
                 const ByteLook& holds, bool* held) {
  *held = false;
  return stand_in<bool>(&Timings::copy, [&] {
    const char* from = plain_path(source);
    const char* to = plain_path(destination);
    return from && to && copy_reach().allows(copy) &&
           copy_plain_file(from, to, before, &holds, held);
  });
}

}  // namespace corvane::native
