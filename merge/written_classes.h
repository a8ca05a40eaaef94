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
// status the write left, so that a later write of the same file replaces
// its record; one is used only while a stat of the path shows that very
// file unchanged and settled.  Without a record the run parses, as ever.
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
  void wrote(std::string_view bytes, const struct stat& status,
             readahead::Digest* digest) override;

  // The classes of the file at `path` as ET.parse of it would give them,
  // when its record stands for what the file holds now: true, `classes`
  // set; else false.  The first call finishes the scans still to be made,
  // on this thread, and no write is told of after it.
  bool classes_of(const char* path, std::vector<splits::ObjectClass>* classes);

  // Whether any write was told of.  On the body's thread.
  bool told() const { return writes_ != 0; }

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(key.second) * 0x9e3779b97f4a7c15ull ^
                                   static_cast<uint64_t>(key.first));
    }
  };
  struct Record {
    struct stat status;
    std::vector<splits::ObjectClass> classes;
  };
  struct Pending {
    Key key;
    uint64_t write;  // the write it is, of all this object was told of
    struct stat status;
    std::string bytes;
  };

  void scan_on();
  // Scans `pending` and keeps its record unless a later write of the file
  // came since.  Without the lock.
  void scan(Pending& pending, const PyExpat_CAPI* x);
  void finish();

  int gathers_ = -1;  // undecided
  std::mutex mutex_;  // guards what follows, until finish()
  std::condition_variable changed_;
  std::unordered_map<Key, Record, KeyHash> records_;
  std::unordered_map<Key, uint64_t, KeyHash> latest_;  // each file's last write
  uint64_t writes_ = 0;  // changed on the body's thread alone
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
