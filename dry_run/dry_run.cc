// The dry run: the run's own module body (merge/body.h) in a world of
// foreseen effects.
//
// The body runs in a namespace of our own that holds the run's values under
// the run's names, and every step that only computes (a join, a split, a
// membership test) or asks the run's refusals (merge/guard.h) is the run's
// own.  An effect that would write is decided against the disk model: the
// errno its open, mkdir or chmod would meet becomes the exception the
// interpreter raises for it, built by the interpreter.  An effect that only
// reads is performed: the listing and the parse as the run does them, a
// source opened for reading and closed, and the writer's refusals found by
// serialising the merged document into memory.  Every text a problem shows
// is thus the interpreter's own or the run's.
//
// The body goes on after a problem as if that step had succeeded (the
// report is its GoingOn), so one dry run shows every problem the disk
// decides; only the first is a promise about the run.  With -k the report
// leaves the rest of a failed name undone, as the run that keeps going does
// (merge/keep_going.h), so that each name's first problem is the promise.  The notes (images
// that differ, repeated objects, boxes outside the image, class names alike,
// sizes that differ, and with --splits the split leaks and the ids left out)
// look at the moments of the body that BodyNotes names, and belong to the
// dry run alone.
#include "dry_run/dry_run.h"

#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notes/class_names.h"
#include "dry_run/disk_model.h"
#include "notes/jpeg_frame.h"
#include "notes/class_inventory.h"
#include "observe/json_lines.h"
#include "observe/watch.h"
#include "command/stop_line.h"
#include "host/exception.h"
#include "observe/report_file.h"
#include "host/module.h"
#include "host/ops.h"
#include "host/report.h"
#include "merge/keep_going.h"
#include "merge/body.h"
#include "merge/effects.h"
#include "host/strings.h"
#include "merge/steps.h"
#include "native/native.h"
#include "splits/lists.h"

namespace corvane::command {
namespace {

// Ctrl-C during the dry run: nothing more is foreseen.  It arrives as a
// pending KeyboardInterrupt, raised by the interpreter's check of signals
// before a step or by an operation it cut short, and is looked for only so.
struct Interrupted {};

bool interrupt_pending() { return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt); }

[[noreturn]] void stop_interrupted() {
  PyErr_Clear();
  throw Interrupted();
}

// Clears the pending exception, which a note may go without; an interrupt
// goes on up, still pending.
void ignore_failure() {
  if (interrupt_pending()) throw HostError();
  PyErr_Clear();
}

// Notes of one kind shown before the rest are only counted.
constexpr long kNotesShown = 200;

// Raises kind(error, strerror(error), path), as the interpreter raises an
// OSError or IOError of a call on one path (on 3, of the subclass OSError
// picks for the errno).
[[noreturn]] void raise_error_on(PyObject* kind, int error, const std::string& path) {
  Ref path_value = path_from_bytes(path);
  Ref value = check(PyObject_CallFunction(kind, const_cast<char*>("isO"), error,
                                          std::strerror(error), path_value.get()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value.get());
  throw HostError();
}

// The attributes the notes read an element by.
struct ElementNames {
  Ref tag = interned_str("tag");
  Ref text = interned_str("text");
};

std::string stripped(std::string text) {
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::optional<double> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end;
  double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// An element as the notes read it: its tag and the stripped texts of its
// children by tag (the first child of each tag).  Nothing when it is not
// laid out as the writer's elements are.
struct ElementView {
  std::string tag;
  std::vector<std::pair<std::string, PyObject*>> children;  // borrowed from `listed`
  Ref listed;  // list(element)

  PyObject* child(const char* tag_name) const {
    for (const auto& [child_tag, element] : children)
      if (child_tag == tag_name) return element;
    return nullptr;
  }
};

std::optional<std::string> plain_text(PyObject* value) {
  if (!value || value == Py_None) return std::string();
  if (std::optional<std::string> text = text_of(value)) return text;
  if (PyUnicode_Check(value)) {  // 2.7's text that is not ASCII
    Ref utf8 = Ref::steal(PyUnicode_AsUTF8String(value));
    if (!utf8) {
      ignore_failure();
      return std::nullopt;
    }
    return std::string(PyBytes_AS_STRING(utf8.get()), PyBytes_GET_SIZE(utf8.get()));
  }
  return std::nullopt;
}

std::optional<ElementView> view(const ElementNames& names, PyObject* element) {
  Ref tag = Ref::steal(PyObject_GetAttr(element, names.tag.get()));
  Ref children = Ref::steal(tag ? PySequence_List(element) : nullptr);
  std::optional<std::string> tag_text = text_of(tag.get());
  if (!tag_text || !children) {
    if (PyErr_Occurred()) ignore_failure();
    return std::nullopt;
  }
  ElementView v{*tag_text, {}, std::move(children)};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.listed.get()); ++i) {
    PyObject* child = PyList_GET_ITEM(v.listed.get(), i);
    Ref child_tag = Ref::steal(PyObject_GetAttr(child, names.tag.get()));
    if (!child_tag) ignore_failure();
    if (std::optional<std::string> child_tag_text = text_of(child_tag.get()))
      v.children.emplace_back(*child_tag_text, child);
  }
  return v;
}

// The text of an element's child, stripped, or nothing.
std::optional<std::string> child_text(const ElementNames& names, PyObject* element) {
  if (!element) return std::nullopt;
  Ref text = Ref::steal(PyObject_GetAttr(element, names.text.get()));
  if (!text) {
    ignore_failure();
    return std::nullopt;
  }
  std::optional<std::string> plain = plain_text(text.get());
  if (!plain) return std::nullopt;
  return stripped(*plain);
}

// An object element's name and box, as written in the document.
struct LabelledBox {
  std::string name;
  std::string corners[4];  // xmin, ymin, xmax, ymax
  std::optional<double> values[4];

  bool same_as(const LabelledBox& other) const {
    if (name != other.name) return false;
    for (int i = 0; i < 4; ++i) {
      bool same = values[i] && other.values[i] ? *values[i] == *other.values[i]
                                               : corners[i] == other.corners[i];
      if (!same) return false;
    }
    return true;
  }
  std::string described() const {
    return "object '" + name + "' (" + corners[0] + ", " + corners[1] + ", " + corners[2] +
           ", " + corners[3] + ")";
  }
  // "object": {"name": ..., "box": [xmin, ymin, xmax, ymax]}, as written.
  std::string json() const {
    observe::JsonArray box;
    for (const std::string& corner : corners) box.text(corner);
    return "\"object\": " + observe::JsonObject().text("name", name).raw("box", box.json()).json();
  }
};

std::optional<LabelledBox> labelled_box(const ElementNames& names, PyObject* object) {
  std::optional<ElementView> o = view(names, object);
  if (!o) return std::nullopt;
  std::optional<std::string> name = child_text(names, o->child("name"));
  std::optional<ElementView> box;
  if (PyObject* bndbox = o->child("bndbox")) box = view(names, bndbox);
  if (!name || !box) return std::nullopt;
  LabelledBox b;
  b.name = *name;
  const char* corners[] = {"xmin", "ymin", "xmax", "ymax"};
  for (int i = 0; i < 4; ++i) {
    std::optional<std::string> corner = child_text(names, box->child(corners[i]));
    if (!corner) return std::nullopt;
    b.corners[i] = *corner;
    b.values[i] = number(*corner);
  }
  return b;
}

// Whether a file open for reading at its start, that fstat() gave `sa`,
// holds the same bytes as `second`; nothing when either cannot be read
// whole.
std::optional<bool> same_content(int a, const struct stat& sa, const std::string& second) {
  int b = open(second.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (b < 0) return std::nullopt;
  std::optional<bool> same;
  struct stat sb;
  if (fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) {
    if (sa.st_size != sb.st_size) {
      same = false;
    } else {
      static char buffer_a[1 << 16], buffer_b[1 << 16];  // one comparison at a time
      same = true;
      for (;;) {
        ssize_t got_a = read(a, buffer_a, sizeof buffer_a);
        ssize_t got_b = got_a > 0 ? read(b, buffer_b, static_cast<size_t>(got_a)) : 0;
        if (got_a < 0 || got_b < 0) {
          same.reset();
          break;
        }
        if (got_a == 0) break;
        if (got_b != got_a || std::memcmp(buffer_a, buffer_b, static_cast<size_t>(got_a)) != 0) {
          same = false;
          break;
        }
      }
    }
  }
  close(b);
  return same;
}

enum NoteKind {
  kImagesDiffer, kRepeatedObject, kOutsideImage, kClassNamesAlike, kSizesDiffer,
  kSplitLeak, kLeftOut, kIdsByStem, kListsNotWritten,  // only with --splits
  kNoteKinds
};
// How each kind of note is counted, in the summary line and the report.
constexpr const char* kNoteKindNames[kNoteKinds] = {
    "images differ", "repeated objects", "boxes outside the image", "class names alike",
    "sizes differ", "split leaks", "ids left out", "lists of ids with an extension",
    "lists not written"};
// The same, for a count of one.
constexpr const char* kNoteKindOne[kNoteKinds] = {
    "image differs", "repeated object", "box outside the image", "group of class names alike",
    "size differs", "split leak", "id left out", "list of ids with an extension",
    "list not written"};
constexpr const char* kUnreadableSizes = "images without a readable size";

// "1 image", "2 images".
std::string counted(long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The dry run's lines on stderr, each also told to the account, which
// keeps them clear of the progress line and keeps the report.
class Report final : public GoingOn {
 public:
  Report(observe::Account& account, bool keep_going)
      : account_(account), keep_going_(keep_going) {}

  // "corvane: line 41: entry 'x.xml': parsing 'a/Annotations/x.xml':
  // ParseError: ..." for the pending exception of the step at the module's
  // position, which is cleared: the step, its entry and its files named as
  // the run's stop line names them.
  // With -k a name's problem leaves the rest of that name undone, as the
  // run would, and only a problem that is no name's is where the run
  // would stop.
  void step_failed(const Module& m) override {
    if (interrupt_pending()) stop_interrupted();
    bool of_name = keep_going_ && fails_one_name(m);
    FetchedException e = FetchedException::fetch();
    e.normalize();
    Stop stop = stop_at(m);
    observe::StepFailure failure =
        step_failure(m, stop, e ? exception_line(e.type(), e.value()) : "<unknown>");
    account_.stderr_line("corvane: " + problem_place(stop) + ": " + failure.exception);
    account_.problem(failure);
    ++problems_;
    if (of_name) {
      skipping_.name_failed();
      failing_.push_back(failure.entry.value_or(""));
    } else if (!first_) {
      first_ = failure;
      first_stop_ = stop_place(stop);
    }
  }

  bool performs(const Module& m) override { return !keep_going_ || skipping_.performs(m); }

  // "corvane: note: <text>", up to kNotesShown of each kind; every one to
  // the account.
  void note(NoteKind kind, std::string entry, std::vector<std::string> files, std::string text,
            std::string details_json) {
    observe::Note note{kNoteKindNames[kind], std::move(entry), std::move(files), std::move(text),
                       std::move(details_json)};
    if (notes_[kind]++ < kNotesShown) account_.stderr_line("corvane: note: " + note.text);
    account_.note(note);
  }

  // An image whose size the sizes' notes could not read: counted on
  // stderr, named in the report.
  void unreadable_image(const std::string& entry, const std::string& image) {
    ++unreadable_images_;
    account_.note({kUnreadableSizes, entry, {image},
                   "'" + image + "' has no frame header its size can be read from", ""});
  }

  // The notes not shown, then the summary line; the split lists' kinds
  // only when they were foreseen.
  void finish(long names, long merged, long copied, bool split_lists) {
    account_.before_stderr();
    int kinds = split_lists ? kNoteKinds : kSplitLeak;
    const char* all_kept = account_.keeps_report() ? "the report has them all"
                                                   : "--report FILE keeps them all";
    for (int kind = 0; kind < kinds; ++kind)
      if (notes_[kind] > kNotesShown)
        std::fprintf(stderr, "corvane: note: %s not shown: %s; %s\n",
                     counted(notes_[kind] - kNotesShown, "more note", "more notes").c_str(),
                     kNoteKindNames[kind], all_kept);
    std::string line = "corvane: dry run: " + counted(names, "name", "names") + ", " +
                       std::to_string(merged) + " merged, " + std::to_string(copied) +
                       " copied; " + counted(problems_, "problem", "problems") + "; notes:";
    std::vector<std::pair<std::string, long>> counts;
    for (int kind = 0; kind < kinds; ++kind) {
      line += std::string(kind ? ", " : " ") +
              counted(notes_[kind], kNoteKindOne[kind], kNoteKindNames[kind]);
      counts.emplace_back(kNoteKindNames[kind], notes_[kind]);
      if (kind == kSizesDiffer) {
        line += ", " + counted(unreadable_images_, "image without a readable size",
                               kUnreadableSizes);
        counts.emplace_back(kUnreadableSizes, unreadable_images_);
      }
    }
    if (first_)
      line += "; the run would stop at " + first_stop_;
    else if (!failing_.empty())
      line += "; the run would complete with " +
              counted(static_cast<long>(failing_.size()), "name", "names") + " failing";
    else
      line += "; the run would complete";
    account_.dry_run_summary(problems_, counts, first_, keep_going_ ? &failing_ : nullptr);
    std::fprintf(stderr, "%s\n", line.c_str());
  }

  long problems() const { return problems_; }

 private:
  observe::Account& account_;
  long problems_ = 0;
  long notes_[kNoteKinds] = {};
  std::optional<observe::StepFailure> first_;
  long unreadable_images_ = 0;
  std::string first_stop_;
  bool keep_going_;
  NameSkipping skipping_;             // with -k
  std::vector<std::string> failing_;  // with -k: the names that would fail
};

// The path bound as <name>, as bytes.
std::string path(const Module& m, const Ref& name) { return path_bytes(m.global(name)); }

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The classes of each input, for the report: every annotation its listing
// names, read as the inventory reads documents.
void take_inventories(const Module& m, observe::Account& account) {
  const Names& n = m.names;
  const Ref* listings[] = {&n.from_1_xmls, &n.from_2_xmls};
  const Ref* roots[] = {&n.from_1_dir, &n.from_2_dir};
  const Ref* directories[] = {&n.xml_from_1_dir, &n.xml_from_2_dir};
  for (int input = 0; input < 2; ++input) {
    std::optional<std::string> root = observe::bound_bytes(m, *roots[input]);
    std::optional<std::string> directory = observe::bound_bytes(m, *directories[input]);
    Ref listing = Ref::borrow(PyDict_GetItem(m.dict.get(), listings[input]->get()));
    if (!root || !directory || !listing || !PyList_Check(listing.get())) continue;
    observe::ClassInventory inventory;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing.get()); ++i) {
      check_status(PyErr_CheckSignals());  // Ctrl-C, looked for as before each step
      std::optional<std::string> entry =
          observe::bytes_of(Ref::borrow(PyList_GET_ITEM(listing.get(), i)));
      if (entry) inventory.read(join_path(*directory, *entry));
    }
    account.classes(input + 1, *root, inventory);
  }
}

// The dry run's world.  The reads are the run's own (the listings, the
// parses, the printed lines), performed by the run's world it holds; the
// writes are decided against the disk model.
class ForeseenEffects final : public Effects {
 public:
  explicit ForeseenEffects(bool split_lists) : disk_(current_umask()), split_lists_(split_lists) {}

  long merged() const { return merged_; }
  long copied() const { return copied_; }
  DiskModel& disk() { return disk_; }

  // What the run would find in an annotation it wrote: the copy's source
  // parsed, or the merge made again from the two documents.
  Ref parse_written(const Module& m, const Ref& path_name, Precheck& before) override {
    before.ensure();
    // Never opened, as in the run's parses; the run has stopped before.
    auto parse_source = [&](const std::string& file) {
      Precheck not_a_pipe([&] {
        if (disk_.status(file).is_named_pipe()) raise_named_pipe(m, path_from_bytes(file));
      });
      return parse_path(m, path_from_bytes(file), not_a_pipe);
    };
    std::string file = path(m, path_name);
    auto found = written_.find(file);
    if (found == written_.end()) return parse_source(file);
    const auto& [first, second] = found->second;
    if (second.empty()) return parse_source(first);
    Ref tree = parse_source(first);
    return merged_document(m, std::move(tree), parse_source(second));
  }

  // open(<path>, "wb"): decided; what it would hold is not needed.
  void write_file(const Module& m, const Ref& path_name, const Ref&,
                  Precheck& before) override {
    ensure_refusals(m, path_name, before);
    std::string file = path(m, path_name);
    open_for_writing(file);
    disk_.record_written(file);
  }

  bool exists(const Module& m, const Ref& path_name) override {
    return disk_.status(path(m, path_name)).exists();
  }

  // os.makedirs: the errno of the level that fails.  The dry run then goes
  // on as if the directory had been made.
  void make_directories(const Module& m, const Ref& directory_name) override {
    std::string directory = path(m, directory_name), failed;
    if (int error = disk_.make_directories(directory, recursion_headroom(), &failed)) {
      disk_.force_directory(directory);
      if (error == DiskModel::kTooDeep) raise_makedirs_too_deep();
      raise_error_on(PyExc_OSError, error, failed);
    }
  }

  bool is_named_pipe(const Module& m, const Ref& path_name) override {
    return disk_.status(path(m, path_name)).is_named_pipe();
  }

  // shutil.copy(<source>, <destination>): its refusals, the source opened
  // for reading, the destination's open and mode decided.
  void copy(const Module& m, const Ref& source_name, const Ref& destination_name,
            Precheck& before) override {
    ensure_refusals(m, destination_name, before);
    std::string source = path(m, source_name), destination = path(m, destination_name);
    FileStatus to = disk_.status(destination);
    if (to.is_directory()) {
      destination = join_path(destination, base_name(source));
      to = disk_.status(destination);
    }
    bool readable;
    FileStatus from = disk_.source_status(source, &readable);
    if (from.same_file(to))
      raise_same_file(m, path_from_bytes(source), path_from_bytes(destination));
    if (from.is_named_pipe()) raise_named_pipe(m, path_from_bytes(source));
    if (to.is_named_pipe()) raise_named_pipe(m, path_from_bytes(destination));
    // The interpreter's own open, for its own exception.
    if (!readable) open_for_reading(m, source);
    open_for_writing(destination);
    disk_.record_written(destination);
    if (split_lists_) written_[destination] = {source, ""};
    if (!from.exists()) from = disk_.status(source);
    if (int error = disk_.change_mode(destination, from.mode & 07777))
      raise_error_on(PyExc_OSError, error, destination);
  }

  // <tree>.write(<path>): the open decided, the serialisation performed in
  // memory.
  void write(const Module& m, const Ref* tree_name, const Ref& path_name,
             Precheck& before) override {
    ensure_refusals(m, path_name, before);
    std::string file = path(m, path_name);
    open_for_writing(file);
    disk_.record_written(file);
    if (split_lists_)
      written_[file] = {path(m, m.names.xml_from_1_file), path(m, m.names.xml_from_2_file)};
    if (!tree_name) return;
    Ref write = m.global(*tree_name).attr(m.names.write);
    std::string bytes;
    if (native::serialize(write.get(), &bytes)) return;
    write.call({memory_file(m)});
  }

  // The run's own print, counted.
  void print_entry_line(const Module& m, const Ref& line_template) override {
    ++(line_template.get() == m.names.merged_line.get() ? merged_ : copied_);
    run_.print_entry_line(m, line_template);
  }

  // The reads, as the run performs them.
  Ref list(const Module& m, const Ref& directory_name) override {
    return run_.list(m, directory_name);
  }
  Ref parse(const Module& m, const Ref& path_name, Precheck& before) override {
    return run_.parse(m, path_name, before);
  }
  bool is_directory(const Module& m, const Ref& path_name) override {
    return run_.is_directory(m, path_name);
  }
  bool is_file(const Module& m, const Ref& path_name) override {
    return run_.is_file(m, path_name);
  }
  Ref read_file(const Module& m, const Ref& path_name) override {
    return run_.read_file(m, path_name);
  }

 private:
  // open(path, "rb") and close, by the interpreter: performed, since it
  // only reads.
  void open_for_reading(const Module& m, const std::string& file) {
    Ref opened = m.builtins.attr(m.names.open).call({path_from_bytes(file), str_from("rb")});
    opened.attr(m.names.close).call({});
  }

  // The refusals owed before a write to the path bound as <destination>,
  // waived where the run's own open would show them needless: a
  // destination in a directory the run makes was no file before.
  void ensure_refusals(const Module& m, const Ref& destination_name, Precheck& before) {
    try {
      if (disk_.in_created_directory(path(m, destination_name))) before.waive();
    } catch (const HostError&) {
      PyErr_Clear();  // the refusals meet it first, as they did
    }
    before.ensure();
  }

  void open_for_writing(const std::string& file) {
    if (int error = disk_.open_for_writing(file)) raise_error_on(open_error_class(), error, file);
  }

  RunEffects run_;
  DiskModel disk_;
  bool split_lists_;
  long merged_ = 0, copied_ = 0;
  // With --splits, what the run would have written where: a copy's
  // source, or the two documents of a merge.
  std::map<std::string, std::pair<std::string, std::string>> written_;
};

// What the dry run notes of the datasets, at the moments of the body that
// its hooks name.
class DatasetNotes final : public BodyNotes {
 public:
  DatasetNotes(Report& report, ForeseenEffects& world, observe::Account& account)
      : report_(report), world_(world), account_(account) {}

  // The two images, before the first document is parsed.
  void before_merge(const Module& m) override { note(m, [&] { note_images_differ(m); }); }

  // The two documents' objects and sizes, before they are joined.
  void before_append(const Module& m) override {
    note(m, [&] { note_merged_objects(m); });
    note(m, [&] { note_sizes(m); });
    note(m, [&] { count_classes(m.global(m.names.root_from_1), 0); });
    note(m, [&] { count_classes(m.global(m.names.root_from_2), 1); });
  }

  // A copied annotation is read for its class names alone.
  void before_copy(const Module& m, const Ref& source_name, int input) override {
    note(m, [&] { count_copied_classes(m, source_name, input - 1); });
  }

  // The inputs' classes for the report, then the class names alike.
  void after_last_name(const Module& m) override {
    if (account_.keeps_report()) note(m, [&] { take_inventories(m, account_); });
    note_class_names();
  }

  // The lists' own notes: ids both trained and evaluated on, and ids left
  // out for want of an annotation.
  void lists_merged(const Module&, const splits::SideLists& first,
                    const splits::SideLists& second, const splits::MergedLists& merged) override {
    for (const splits::Leak& leak : splits::split_leaks(first, second, merged)) {
      std::string places;
      observe::JsonArray place_list;
      for (size_t i = 0; i < leak.places.size(); ++i) {
        places += (i == 0 ? "" : i + 1 == leak.places.size() ? " and " : ", ") + leak.places[i];
        place_list.text(leak.places[i]);
      }
      report_.note(kSplitLeak, "", {},
                   "id '" + leak.id + "' is in " + places +
                       ": the merged lists train and evaluate on it",
                   observe::JsonObject()
                       .text("id", leak.id)
                       .raw("places", place_list.json())
                       .members_json());
    }
    const char* const kSides[] = {"", " in the first input", " in the second input"};
    for (const splits::LeftOut& left : merged.left_out) {
      const char* why = left.unholdable
                            ? "has white space or a line break, which a list line cannot hold"
                            : "has no annotation in the output";
      observe::JsonObject details;
      details.text("id", left.id).text("split", left.split);
      if (left.side) details.number("input", left.side);
      report_.note(kLeftOut, "", {},
                   "id " + (left.unholdable ? observe::shown_path(left.id) : "'" + left.id + "'") +
                       " of " + left.split + kSides[left.side] + " " + why +
                       ": left out of the lists",
                   details.text("reason", why).members_json());
    }
    for (const splits::ByStem& stem : merged.by_stem)
      report_.note(kIdsByStem, "", {},
                   counted(stem.count, "id", "ids") + " of " + stem.split + kSides[stem.side] +
                       (stem.count == 1 ? " names its annotation" : " name their annotations") +
                       " with an extension ('" + stem.first_id + "'): listed by " +
                       (stem.count == 1 ? "its stem" : "their stems") + " ('" + stem.first_stem +
                       "')",
                   observe::JsonObject()
                       .text("split", stem.split)
                       .number("input", stem.side)
                       .number("ids", stem.count)
                       .text("first", stem.first_id)
                       .text("stem", stem.first_stem)
                       .members_json());
    for (const splits::NotWritten& list : merged.not_written)
      report_.note(kListsNotWritten, "", {},
                   "split " + list.split + " is not written: " +
                       (list.ids == 1 ? std::string("the one id")
                                      : "none of the " + std::to_string(list.ids) + " ids") +
                       " the inputs list for it " + (list.ids == 1 ? "is no" : "is an") +
                       " annotation of the output",
                   observe::JsonObject()
                       .text("split", list.split)
                       .number("ids", list.ids)
                       .text("reason", "no id of it is an annotation of the output")
                       .members_json());
  }


 private:
  // The class names that differ only in case, spaces, '-' or '_', once
  // every annotation has been seen.
  void note_class_names() {
    for (const ClassCounts& group : near_duplicate_classes(class_counts_)) {
      std::string names;
      observe::JsonObject counts;
      size_t i = 0;
      for (const auto& [name, count] : group) {
        counts.numbers(name, {count[0], count[1]});
        names += i == 0 ? "" : i + 1 == group.size() ? " and " : ", ";
        names += "'" + name + "' (" + std::to_string(count[0]) +
                 (i == 0 ? " in the first input, " : ", ") + std::to_string(count[1]) +
                 (i == 0 ? " in the second)" : ")");
        ++i;
      }
      report_.note(kClassNamesAlike,
                   "", {}, "class names " + names + " differ only in case, spaces, '-' or '_'",
                   observe::JsonObject().raw("counts", counts.json()).members_json());
    }
  }

  // --- the notes -------------------------------------------------------------

  // A note is never a problem: whatever fails on its way is dropped, but an
  // interrupt.
  template <class Look>
  void note(const Module& m, Look look) {
    try {
      entry_ = observe::bound_bytes(m, m.names.xml_name).value_or("");
      look();
    } catch (const HostError&) {
      if (interrupt_pending()) stop_interrupted();
      PyErr_Clear();
    }
  }

  // The first input's image is opened once, for this note and for its
  // frame, which the sizes' note takes later in the step.
  void note_images_differ(const Module& m) {
    const Names& n = m.names;
    first_frame_.reset();
    std::string first = path(m, n.jpg_from_file);
    int fd = open(first.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
      close(fd);
      fd = -1;
    }
    first_frame_.emplace(first, fd >= 0 ? jpeg_file_frame_size(fd, st) : std::nullopt);
    if (fd < 0) return;
    struct Closed {
      int fd;
      ~Closed() { close(fd); }
    } closed{fd};
    std::string second = path_bytes(image_path(m, n.jpg_from_2_dir));
    if (same_content(fd, st, second) == false)
      report_.note(kImagesDiffer,
                   entry_, {first, second},
                   "'" + second + "' differs from the first input's image; the merge keeps the first",
                   "");
  }

  // Objects of the second document that repeat one of the first's, and
  // boxes outside the size the first document declares.
  void note_merged_objects(const Module& m) {
    const Names& n = m.names;
    Ref first_root = m.global(n.root_from_1), objects = m.global(n.objs);
    std::optional<ElementView> root = view(element_names_, first_root.get());
    if (!root || !PyList_Check(objects.get())) return;
    std::vector<LabelledBox> first_boxes;
    for (const auto& [tag, element] : root->children)
      if (tag == "object")
        if (std::optional<LabelledBox> box = labelled_box(element_names_, element))
          first_boxes.push_back(*box);
    std::optional<double> width, height;
    std::string size_text, size_json;
    if (auto size = declared_size(first_root)) {
      const auto& [w, h] = *size;
      width = number(w);
      height = number(h);
      size_text = w + "x" + h;
      size_json = observe::JsonObject().text("width", w).text("height", h).json();
    }
    std::string second = path(m, n.xml_from_2_file), first = path(m, n.xml_from_1_file);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects.get()); ++i) {
      std::optional<LabelledBox> box = labelled_box(element_names_, PyList_GET_ITEM(objects.get(), i));
      if (!box) continue;
      for (const LabelledBox& earlier : first_boxes)
        if (box->same_as(earlier)) {
          report_.note(kRepeatedObject, entry_, {first, second},
                       "'" + second + "': " + box->described() +
                           " repeats one of the first input's",
                       box->json());
          break;
        }
      if (width && height && *width > 0 && *height > 0 && box->values[0] && box->values[1] &&
          box->values[2] && box->values[3] &&
          (*box->values[0] < 0 || *box->values[1] < 0 || *box->values[2] > *width ||
           *box->values[3] > *height))
        report_.note(kOutsideImage,
                     entry_, {first, second},
                     "'" + second + "': " + box->described() +
                         " lies outside the first input's image size " + size_text,
                     box->json() + ", \"size\": " + size_json);
    }
  }

  // The width and height a document's root declares in its `size`, as
  // written, or nothing.
  std::optional<std::pair<std::string, std::string>> declared_size(const Ref& root) {
    std::optional<ElementView> r = view(element_names_, root.get());
    if (!r) return std::nullopt;
    PyObject* size = r->child("size");
    std::optional<ElementView> s = size ? view(element_names_, size) : std::nullopt;
    if (!s) return std::nullopt;
    std::optional<std::string> w = child_text(element_names_, s->child("width"));
    std::optional<std::string> h = child_text(element_names_, s->child("height"));
    if (!w || !h) return std::nullopt;
    return std::pair{*w, *h};
  }

  static bool same_value(const std::string& a, const std::string& b) {
    std::optional<double> x = number(a), y = number(b);
    return x && y ? *x == *y : a == b;
  }

  // The first document's size against the second's and against the frame
  // of the image the merge keeps.
  void note_sizes(const Module& m) {
    const Names& n = m.names;
    auto first = declared_size(m.global(n.root_from_1));
    auto second = declared_size(m.global(n.root_from_2));
    std::string first_file = path(m, n.xml_from_1_file), image = path(m, n.jpg_from_file);
    std::string second_file = path(m, n.xml_from_2_file);
    auto shown_size = [](const std::string& w, const std::string& h) { return w + "x" + h; };
    if (first && second &&
        !(same_value(first->first, second->first) && same_value(first->second, second->second)))
      report_.note(kSizesDiffer, entry_, {first_file, second_file},
                   "'" + second_file + "': size " +
                       shown_size(second->first, second->second) +
                       " differs from the first input's " +
                       shown_size(first->first, first->second),
                   "");
    std::optional<FrameSize> frame = first_frame_ && first_frame_->first == image
                                         ? first_frame_->second
                                         : jpeg_file_frame_size(image);
    if (!frame) return report_.unreadable_image(entry_, image);
    if (first && !(same_value(first->first, std::to_string(frame->width)) &&
                   same_value(first->second, std::to_string(frame->height))))
      report_.note(kSizesDiffer,
                   entry_, {first_file, image},
                   "'" + first_file + "': size " + shown_size(first->first, first->second) +
                       " is not the " +
                       shown_size(std::to_string(frame->width), std::to_string(frame->height)) +
                       " of '" + image + "' itself",
                   "");
  }

  // Counts the class names of the `object` children of a root element for
  // one side.
  void count_classes(const Ref& root, int side) {
    std::optional<ElementView> r = view(element_names_, root.get());
    if (!r) return;
    for (const auto& [tag, element] : r->children) {
      if (tag != "object") continue;
      std::optional<ElementView> object = view(element_names_, element);
      if (!object) continue;
      if (std::optional<std::string> name = child_text(element_names_, object->child("name")))
        ++class_counts_[*name][side];
    }
  }

  // A copied annotation is only scanned, unless the scan cannot read it.
  void count_copied_classes(const Module& m, const Ref& path_name, int side) {
    if (std::optional<std::vector<std::string>> names = scan_source(path(m, path_name))) {
      for (const std::string& name : *names) ++class_counts_[name][side];
      return;
    }
    if (world_.is_named_pipe(m, path_name)) return;  // never opened
    Precheck nothing_owed(nullptr);  // the named pipe, its one refusal, judged above
    count_classes(root_of(m, world_.parse(m, path_name, nothing_owed)), side);
  }

  // The class names of a copy's source, opened once for the scan and for
  // what the copy asks of it: the disk model hears what the open found.
  std::optional<std::vector<std::string>> scan_source(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return scan_object_names(file);  // a link, or refused: as the scan opens it
    std::optional<std::vector<std::string>> names;
    struct stat st;
    if (fstat(fd, &st) == 0) {
      world_.disk().opened_for_reading(file, st);
      if (S_ISREG(st.st_mode)) names = scan_object_names(fd);
    }
    close(fd);
    return names;
  }

  Report& report_;
  ForeseenEffects& world_;
  observe::Account& account_;
  // The first input's image of the entry and its frame, as the images'
  // note read it.
  std::optional<std::pair<std::string, std::optional<FrameSize>>> first_frame_;
  ElementNames element_names_;
  std::string entry_;
  ClassCounts class_counts_;
};

// The run's values under the run's names, in a namespace of our own.
void start_namespace(Module& m) {
  m.dict = check(PyDict_New());
  m.builtins = builtins_module();
  m.names.create();
  // The body then passes its main-module gate.
  m.bind(m.names.dunder_name, m.names.dunder_main);
}

}  // namespace

int dry_run(observe::Account& account, const RunOptions& options, bool keep_going) {
  Report report(account, keep_going);
  Module m;
  m.options = options;
  std::optional<ForeseenEffects> effects;
  std::optional<DatasetNotes> notes;
  try {
    start_namespace(m);
    effects.emplace(options.split_lists);
    notes.emplace(report, *effects, account);
  } catch (const HostError&) {
    report.step_failed(m);
    report.finish(0, 0, 0, options.split_lists);
    return 1;
  }
  try {
    run_module_body(m, *effects, report, *notes);
  } catch (const Interrupted&) {
    observe::StepFailure stop = step_failure(m, stop_at(m), "KeyboardInterrupt");
    stop.doing.reset();  // the interrupt is no failure of the step's own
    account.stopped(stop, "corvane: dry run interrupted");
    std::fprintf(stderr, "corvane: dry run interrupted\n");
    return 130;
  }
  report.finish(effects->merged() + effects->copied(), effects->merged(), effects->copied(),
                options.split_lists);
  return report.problems() ? 1 : 0;
}

}  // namespace corvane::command
