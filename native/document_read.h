// How a native parse reads its document: the bytes the readers read ahead
// when the turn gets them, else the file itself in the blocks the
// interpreter's parse reads, each handed to a builder (parse.cc on 2.7,
// parse3.cc on 3) as it comes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "host/ref.h"
#include "native/reach.h"
#include "readahead/window.h"

namespace corvane::native {

// ElementTree.parse reads its file in blocks of this size, on either
// interpreter.
constexpr size_t kReadSize = 65536;

// The two blocks a parse reads into, kept from one parse to the next
// rather than allocated and freed for every document.  A parse begun while
// another holds them (from code the builder's allocations run) makes its
// own.
class ReadBlocks {
 public:
  ReadBlocks() {
    static std::unique_ptr<char[]> kept;
    static bool taken = false;
    if (!taken) {
      if (!kept) kept = std::make_unique_for_overwrite<char[]>(2 * kReadSize);
      taken_ = &taken;
      taken = true;
      blocks_ = kept.get();
    } else {
      own_ = std::make_unique_for_overwrite<char[]>(2 * kReadSize);
      blocks_ = own_.get();
    }
  }
  ReadBlocks(const ReadBlocks&) = delete;
  ReadBlocks& operator=(const ReadBlocks&) = delete;
  ~ReadBlocks() {
    if (taken_) *taken_ = false;
  }
  char* get() const { return blocks_; }

 private:
  bool* taken_ = nullptr;
  std::unique_ptr<char[]> own_;
  char* blocks_ = nullptr;
};

// The document of the regular file <name>, built by a Builder made of
// `args`: feed(data, size, final) hands it the next block (false once it
// declines), finish() gives the root or an empty Ref.  The file is read in
// blocks as the interpreter's parse reads it, so that no more of it is held
// at once; one block is read ahead, so that the last one goes to expat as
// the final one (a document of one block is parsed in one call, as expat
// does best).  `st` is the status the path had just before: whatever takes
// its place since is read as the interpreter would read it, or declined (a
// read that fails).
template <typename Builder, typename... Args>
Ref read_document(const char* name, const struct stat& st, const Args&... args) {
  // Read ahead, from this very file: one block, given to expat as the
  // final one, as the read below gives a document of one block.
  std::string_view ahead;
  if (readahead::take(name, st, &ahead)) {
    Builder builder(args...);
    if (interrupt_pending() || !builder.feed(ahead.data(), ahead.size(), true)) return Ref();
    return builder.finish();
  }
  // Non-blocking, so that a named pipe put there since is not waited on.
  int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Ref();
  Builder builder(args...);
  ReadBlocks blocks;
  char* block = blocks.get();
  char* next = block + kReadSize;
  // Reads one block; -1 on failure or when an interrupt is waiting.
  auto read_block = [fd](char* into) -> ssize_t {
    for (;;) {
      if (interrupt_pending()) return -1;
      ssize_t got = read(fd, into, kReadSize);
      if (got >= 0 || errno != EINTR) return got;
    }
  };
  ssize_t got = read_block(block);
  off_t read_so_far = 0;
  while (got >= 0) {
    // A short block that ends where the file did is its last: no read of
    // nothing to learn that (the interpreter's one more read finds the same).
    read_so_far += got;
    bool last = got == 0 || (static_cast<size_t>(got) < kReadSize && read_so_far == st.st_size);
    ssize_t got_next = last ? 0 : read_block(next);
    if (got_next < 0 || !builder.feed(block, static_cast<size_t>(got), got_next == 0)) {
      got = -1;
      break;
    }
    if (got_next == 0) break;
    std::swap(block, next);
    got = got_next;
  }
  close(fd);
  return got >= 0 ? builder.finish() : Ref();
}

}  // namespace corvane::native
