#include "merge/written_classes.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <typeinfo>

#include "host/plain_path.h"
#include "native/expat.h"
#include "readahead/background.h"

namespace corvane {
namespace {

// Larger documents are left to the parse.
constexpr size_t kLargestScanned = 1 << 20;
// At most this much of the written bytes is kept for a scan to come.
constexpr size_t kLargestKept = 16 << 20;

long long nanoseconds(const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// Root, object, and the object's name and difficult: depths 1, 2 and 3.
// An element's text, as ElementTree's builder sets it, is the character
// data from its start tag to its first child's, or to its end.
class Scan {
 public:
  Scan(const PyExpat_CAPI* x, std::vector<splits::ObjectClass>* found) : x_(x), found_(found) {}

  bool run(std::string_view bytes) {
    XML_Parser parser = native::new_parser(x_);
    if (!parser) return false;
    x_->SetUserData(parser, this);
    x_->SetElementHandler(parser, &Scan::on_start, &Scan::on_end);
    x_->SetCharacterDataHandler(parser, &Scan::on_data);
    x_->SetDefaultHandlerExpand(parser, &Scan::on_default);
    x_->SetCommentHandler(parser, &Scan::on_comment);
    x_->SetProcessingInstructionHandler(parser, &Scan::on_instruction);
    bool ok = x_->Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
    x_->ParserFree(parser);
    return ok && !declined_ && depth_ == 0;
  }

 private:
  static Scan& of(void* data) { return *static_cast<Scan*>(data); }

  static void on_start(void* data, const XML_Char* tag, const XML_Char**) {
    Scan& s = of(data);
    ++s.depth_;
    if (s.depth_ == 2) {
      s.in_object_ = std::strcmp(tag, "object") == 0;
      s.named_ = s.flagged_ = false;
      s.name_.clear();
      s.difficult_.clear();
    } else if (s.depth_ == 3 && s.in_object_) {
      if (!s.named_ && std::strcmp(tag, "name") == 0) {
        s.named_ = true;
        s.text_ = &s.name_;
      } else if (!s.flagged_ && std::strcmp(tag, "difficult") == 0) {
        s.flagged_ = true;
        s.text_ = &s.difficult_;
      }
    } else if (s.depth_ == 4) {
      s.text_ = nullptr;  // the field's first child ends its text
    }
  }
  static void on_end(void* data, const XML_Char*) {
    Scan& s = of(data);
    if (s.depth_ == 3) {
      s.text_ = nullptr;
    } else if (s.depth_ == 2 && s.in_object_) {
      s.found_->push_back(splits::object_class(s.name_, s.difficult_));
      s.in_object_ = false;
    }
    --s.depth_;
  }
  static void on_data(void* data, const XML_Char* text, int length) {
    Scan& s = of(data);
    if (s.text_ && s.depth_ == 3) s.text_->append(text, static_cast<size_t>(length));
  }
  // What reaches the default handler without a document type is markup
  // the builder ignores; a DOCTYPE or an entity left unexpanded is not
  // scanned.
  static void on_default(void* data, const XML_Char* text, int length) {
    if ((length >= 9 && std::memcmp(text, "<!DOCTYPE", 9) == 0) || (length > 0 && text[0] == '&'))
      of(data).declined_ = true;
  }
  static void on_comment(void* data, const XML_Char*) { of(data).declined_ = true; }
  static void on_instruction(void* data, const XML_Char*, const XML_Char*) {
    of(data).declined_ = true;
  }

  const PyExpat_CAPI* x_;
  std::vector<splits::ObjectClass>* found_;
  int depth_ = 0;
  bool in_object_ = false, named_ = false, flagged_ = false, declined_ = false;
  std::string name_, difficult_;
  std::string* text_ = nullptr;  // the field whose text the data is
};

// Whether the ImageSets/Main of `root` names a per-class list.
bool has_per_class_lists(const char* root) {
  std::string directory(root);
  if (!directory.empty() && directory.back() != '/') directory += '/';
  directory += "ImageSets/Main";
  DIR* listing = opendir(directory.c_str());
  if (!listing) return false;
  std::vector<std::string> names;
  std::set<std::string> stems;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (!name.ends_with(".txt")) continue;
    stems.insert(name.substr(0, name.size() - 4));
    names.push_back(std::move(name));
  }
  closedir(listing);
  for (const std::string& name : names) {
    auto kind = splits::list_name(name, stems);
    if (kind && kind->kind == splits::ListName::Kind::kPerClass) return true;
  }
  return false;
}

// The expat table the readers scan with: pyexpat's static data, which
// the body's thread publishes once it has found it loaded.
std::atomic<const PyExpat_CAPI*> published_expat{nullptr};

const PyExpat_CAPI* expat_published_now() {
  const PyExpat_CAPI* x = native::interpreter_expat();
  if (x) published_expat.store(x, std::memory_order_release);
  return x;
}

bool scan_with(const PyExpat_CAPI* x, std::string_view bytes,
               std::vector<splits::ObjectClass>* classes) {
  if (!x || bytes.size() > kLargestScanned) return false;
  classes->clear();
  return Scan(x, classes).run(bytes);
}

// A reader's scan: the classes, or none when the scan declined.
struct ScannedClasses final : readahead::Digest {
  bool scanned = false;
  std::vector<splits::ObjectClass> classes;
};

}  // namespace

bool scan_classes(std::string_view bytes, std::vector<splits::ObjectClass>* classes) {
  return scan_with(native::interpreter_expat(), bytes, classes);
}

std::unique_ptr<readahead::Digest> scanned_classes(std::string_view bytes) {
  const PyExpat_CAPI* x = published_expat.load(std::memory_order_acquire);
  if (!x) return nullptr;
  auto digest = std::make_unique<ScannedClasses>();
  digest->scanned = scan_with(x, bytes, &digest->classes);
  return digest;
}

bool gathers_classes(const Module& m) {
  const Names& n = m.names;
  PyObject* first = PyDict_GetItem(m.dict.get(), n.from_1_dir.get());
  PyObject* second = PyDict_GetItem(m.dict.get(), n.from_2_dir.get());
  const char* first_root = first ? plain_path(first) : nullptr;
  const char* second_root = second ? plain_path(second) : nullptr;
  bool gathers = m.options.split_lists && first_root && second_root &&
                 (has_per_class_lists(first_root) || has_per_class_lists(second_root));
  if (gathers) expat_published_now();
  return gathers;
}

bool WrittenClasses::gathers(const Module& m) {
  if (gathers_ < 0) gathers_ = gathers_classes(m);
  return gathers_ > 0;
}

WrittenClasses::~WrittenClasses() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (scanner_.joinable()) scanner_.join();
}

WrittenClasses::Record& WrittenClasses::record_of(const struct stat& status) {
  Record& record = written_.emplace_back();
  record.key = Key(status.st_dev, status.st_ino);
  record.status = {status.st_mode, status.st_size, nanoseconds(status.st_mtim),
                   nanoseconds(status.st_ctim)};
  return record;
}

void WrittenClasses::wrote(std::string_view bytes, const struct stat& status,
                           readahead::Digest* digest, std::string* spent) {
  // The readers' digests are this file's own (scanned_classes): one look
  // at the type, not a search of the hierarchy.
  auto* scanned = digest && typeid(*digest) == typeid(ScannedClasses)
                      ? static_cast<ScannedClasses*>(digest)
                      : nullptr;
  expat_published_now();
  Record& record = record_of(status);
  if (finished_) {
    // After the lookups began: scanned here, and the file's earlier record
    // set aside at once.
    if (scan_classes(bytes, &record.classes)) record.state = Record::State::kScanned;
    auto [latest, fresh] = latest_.try_emplace(record.key, written_.size() - 1);
    if (!fresh) {
      written_[latest->second].superseded = true;
      latest->second = written_.size() - 1;
    }
    return;
  }
  if (scanned) {
    if (scanned->scanned) {
      record.classes = std::move(scanned->classes);
      record.state = Record::State::kScanned;
    }
    return;
  }
  // No bytes, or too many kept already: left to the parse.
  if (bytes.empty()) return;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (pending_bytes_ + bytes.size() > kLargestKept) return;
    record.state = Record::State::kPending;
    pending_bytes_ += bytes.size();
    pending_.push_back({&record, spent ? std::move(*spent) : std::string(bytes)});
    start = !scanner_.joinable();
  }
  // What the scanner has not scanned by the lists' turn the body's thread
  // scans.
  if (start) scanner_ = readahead::background_thread([this] { scan_on(); });
}

void WrittenClasses::scan(Pending& pending, const PyExpat_CAPI* x) {
  Record& record = *pending.record;
  record.state = scan_with(x, pending.bytes, &record.classes) ? Record::State::kScanned
                                                              : Record::State::kNone;
}

void WrittenClasses::scan_on() {
  readahead::become_background("corvane-scanner");
  std::unique_lock lock(mutex_);
  for (;;) {
    const PyExpat_CAPI* x = published_expat.load(std::memory_order_acquire);
    if (stopping_) return;
    // Never woken by a write, which would pay for the wake-up: it looks
    // again after a while.
    if (pending_.empty() || !x) {
      changed_.wait_for(lock, std::chrono::microseconds(200));
      continue;
    }
    Pending pending = std::move(pending_.front());
    pending_.pop_front();
    pending_bytes_ -= pending.bytes.size();
    lock.unlock();
    scan(pending, x);
    lock.lock();
  }
}

void WrittenClasses::finish() {
  std::deque<Pending> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = finished_ = true;
    left.swap(pending_);
    pending_bytes_ = 0;
  }
  changed_.notify_all();
  const PyExpat_CAPI* x = native::interpreter_expat();
  for (Pending& pending : left) scan(pending, x);
  if (scanner_.joinable()) scanner_.join();
  // Each file's last write stands for it; the ones before are set aside.
  latest_.reserve(written_.size());
  for (size_t at = 0; at < written_.size(); ++at) {
    auto [latest, fresh] = latest_.try_emplace(written_[at].key, at);
    if (!fresh) {
      written_[latest->second].superseded = true;
      latest->second = at;
    }
  }
}

bool WrittenClasses::classes_of(const char* path, std::vector<splits::ObjectClass>* classes) {
  if (!finished_) finish();
  if (written_.empty()) return false;
  struct stat now;
  if (stat(path, &now) != 0) return false;
  Key key(now.st_dev, now.st_ino);
  // The lists' walk meets the files in the order they were written: the
  // record after the last one found is the likely one.
  size_t at = expected_;
  if (at >= written_.size() || written_[at].key != key || written_[at].superseded) {
    auto latest = latest_.find(key);
    if (latest == latest_.end()) return false;
    at = latest->second;
  }
  expected_ = at + 1;
  const Record& record = written_[at];
  const Status& status = record.status;
  if (record.state != Record::State::kScanned || status.mode != now.st_mode ||
      status.size != now.st_size || status.modified != nanoseconds(now.st_mtim) ||
      status.changed != nanoseconds(now.st_ctim))
    return false;
  *classes = record.classes;
  return true;
}

}  // namespace corvane
