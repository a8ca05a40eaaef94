// The classes of the annotations the run writes, gathered from the very
// bytes each native write or copy puts in its file, so that the per-class
// lists (--splits, statement lines 88 to 92) need not parse the output's
// documents again.
//
// A record is what ET.parse of those bytes, then findall("object") and each
// object's findtext("name", "") and findtext("difficult", ""), would give:
// the bytes are scanned with the interpreter's own expat, the parser its
// ElementTree uses, and anything the scan does not reproduce for certain
// (a DOCTYPE, an entity left unexpanded, a comment or processing
// instruction, an encoding expat does not know by itself, any error) makes
// no record.  The scans are made off the body's thread: by the readers for
// what they read ahead, else by a thread of the gathering's own; bytes
// written before the run has loaded pyexpat wait, up to a bound, until it
// has.  Records are kept by the file's device and inode, with the
// status the write left, in the order of the writes, so that a later write
// of the same file replaces its record; one is used only while a stat of
// the path shows that very file unchanged.  (The write's own fstat asks
// for the change time, which a kernel of fine-grained change times then
// moves on at the next change; where a tick of the clock is coarse, a
// change within the write's own tick leaves the same times whenever one
// looks, so no waiting would tell it.)  Without a record the run parses, as ever.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/module.h"
#include "native/native.h"
#include "readahead/window.h"
#include "splits/lists.h"

struct PyExpat_CAPI;  // pyexpat.h

namespace corvane {

class WrittenClasses final : public native::WrittenWhole {
 public:
  WrittenClasses() = default;
  ~WrittenClasses();
  WrittenClasses(const WrittenClasses&) = delete;
  WrittenClasses& operator=(const WrittenClasses&) = delete;

  // gathers_classes(m), decided on the first ask.
  bool gathers(const Module& m);

  // From native::written_whole, while a write or copy of an annotation
  // listens; `digest`, when the bytes were read ahead, is what the reader
  // made of them (scanned_classes).  Bytes without one are scanned by a
  // thread of this object's, which calls nothing of the interpreter's.
  void wrote(std::string_view bytes, const struct stat& status, readahead::Digest* digest,
             std::string* spent = nullptr) override;

  // The classes of the file at `path` as ET.parse of it would give them,
  // when its record stands for what the file holds now: true, `classes`
  // set; else false.  The first call finishes the scans still to be made,
  // on this thread, and no write is told of after it.
  bool classes_of(const char* path, std::vector<splits::ObjectClass>* classes);

  // Whether any write was told of.  On the body's thread.
  bool told() const { return !written_.empty(); }

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(key.second) * 0x9e3779b97f4a7c15ull ^
                                   static_cast<uint64_t>(key.first));
    }
  };
  // What a later stat must show for a record to stand for the file.
  struct Status {
    mode_t mode;
    off_t size;
    long long modified, changed;  // nanoseconds
  };
  // One write told of, in the order of the writes.
  struct Record {
    Key key;
    Status status;
    std::vector<splits::ObjectClass> classes;
    enum class State : uint8_t { kNone, kPending, kScanned } state = State::kNone;
    bool superseded = false;  // a later write of the same file came
  };
  struct Pending {
    Record* record;  // its place in written_, which never moves
    std::string bytes;
  };

  void scan_on();
  // Scans `pending` into its record.  Without the lock.
  static void scan(Pending& pending, const PyExpat_CAPI* x);
  void finish();
  Record& record_of(const struct stat& status);

  int gathers_ = -1;  // undecided
  // Appended on the body's thread alone; a pending record's classes and
  // state are the scanner's until finish() has joined it.
  std::deque<Record> written_;
  // From finish() on: each file's last record, and where the lookups'
  // walk, which follows the order of the writes, expects the next one.
  std::unordered_map<Key, size_t, KeyHash> latest_;
  size_t expected_ = 0;
  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::deque<Pending> pending_;
  size_t pending_bytes_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread scanner_;
};

// Lets `classes` listen to the native writes and copies for as long as it
// lives, when given.
class Listening {
 public:
  explicit Listening(WrittenClasses* classes) : kept_(native::written_whole) {
    if (classes) native::written_whole = classes;
  }
  ~Listening() { native::written_whole = kept_; }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  native::WrittenWhole* kept_;
};

// Whether the run gathers: --splits, and either input has per-class lists
// (a look at the names in its ImageSets/Main, made by the system's calls,
// for this decision alone: the lists step reads them as ever).
bool gathers_classes(const Module& m);

// The readers' digester (readahead/window.h): the scan below, made on a
// reader's thread, once the body's thread has seen pyexpat loaded.
std::unique_ptr<readahead::Digest> scanned_classes(std::string_view bytes);

// What ET.parse(...).findall("object") and the findtexts of its objects
// would give for a document of these bytes, by the interpreter's expat;
// false when the scan cannot be sure (above).  For the tests as well.
bool scan_classes(std::string_view bytes, std::vector<splits::ObjectClass>* classes);

}  // namespace corvane
