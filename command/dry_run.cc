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
// After a problem the body goes on as if that step had succeeded, so one
// dry run shows every problem the disk decides; only the first is a
// promise about the run.  The notes (images that differ, repeated objects,
// boxes outside the image) belong to this world alone.
#include "command/dry_run.h"

#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "command/disk_model.h"
#include "command/observe/class_inventory.h"
#include "command/observe/json_lines.h"
#include "command/observe/watch.h"
#include "host/module.h"
#include "host/ops.h"
#include "host/report.h"
#include "merge/body.h"
#include "merge/effects.h"
#include "host/strings.h"
#include "merge/steps.h"
#include "native/native.h"

namespace corvane::command {
namespace {

// Ctrl-C during the dry run: nothing more is foreseen.
struct Interrupted {};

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

// The text of an element's child, stripped, or nothing.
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
      PyErr_Clear();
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
    PyErr_Clear();
    return std::nullopt;
  }
  ElementView v{*tag_text, {}, std::move(children)};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.listed.get()); ++i) {
    PyObject* child = PyList_GET_ITEM(v.listed.get(), i);
    Ref child_tag = Ref::steal(PyObject_GetAttr(child, names.tag.get()));
    if (std::optional<std::string> child_tag_text = text_of(child_tag.get()))
      v.children.emplace_back(*child_tag_text, child);
    PyErr_Clear();
  }
  return v;
}

std::optional<std::string> child_text(const ElementNames& names, PyObject* element) {
  if (!element) return std::nullopt;
  Ref text = Ref::steal(PyObject_GetAttr(element, names.text.get()));
  if (!text) {
    PyErr_Clear();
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

// Whether two files hold the same bytes; nothing when either cannot be
// read whole.
std::optional<bool> same_content(const std::string& first, const std::string& second) {
  int a = open(first.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (a < 0) return std::nullopt;
  int b = open(second.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (b < 0) {
    close(a);
    return std::nullopt;
  }
  std::optional<bool> same;
  struct stat sa, sb;
  if (fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) {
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
  close(a);
  close(b);
  return same;
}

enum NoteKind { kImagesDiffer, kRepeatedObject, kOutsideImage, kNoteKinds };

// How each kind of note is counted, in the summary line and the report.
const char* const kNoteKindNames[] = {"images differ", "repeated objects",
                                      "boxes outside the image"};

// The dry run's lines on stderr, each also told to the account, which
// takes the progress line away first and keeps the report.
class Report {
 public:
  explicit Report(observe::Account& account) : account_(account) {}

  // "corvane: line 41: entry 'x.xml': parsing 'a/Annotations/x.xml':
  // ParseError: ..." for the pending exception, which is cleared: the step,
  // its entry and its files named as the run's stop line names them.
  void problem(const Module& m, int line) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Fetched and normalised: ours now.
    Ref kind = Ref::steal(type), instance = Ref::steal(value), frames = Ref::steal(traceback);
    if (kind && PyErr_GivenExceptionMatches(kind.get(), PyExc_KeyboardInterrupt))
      throw Interrupted();
    observe::StepFailure failure;
    failure.line = line;
    failure.exception = kind ? exception_line(kind.get(), instance.get()) : "<unknown>";
    auto shown = [&m](const char* name) { return m.shown(name); };
    std::optional<std::string> entry = entry_of(line, shown);
    if (entry) failure.entry = observe::bound_bytes(m, m.names.xml_name);
    failure.doing = doing(line, shown);
    std::string where = "line " + std::to_string(line);
    if (entry) where += ": entry " + *entry;
    if (failure.doing) where += ": " + *failure.doing;
    account_.before_stderr();
    std::fprintf(stderr, "corvane: %s: %s\n", where.c_str(), failure.exception.c_str());
    account_.problem(failure);
    if (problems_++ == 0) {
      first_ = failure;
      first_stop_ = entry ? "entry " + *entry + ", line " + std::to_string(line)
                          : "line " + std::to_string(line);
    }
  }

  // "corvane: note: <text>", up to kNotesShown of each kind; every one to
  // the account.
  void note(NoteKind kind, observe::Note note) {
    note.kind = kNoteKindNames[kind];
    if (notes_[kind]++ < kNotesShown) {
      account_.before_stderr();
      std::fprintf(stderr, "corvane: note: %s\n", note.text.c_str());
    }
    account_.note(note);
  }

  // The notes not shown, then the summary line.
  void finish(long names, long merged, long copied) {
    account_.before_stderr();
    for (int kind = 0; kind < kNoteKinds; ++kind)
      if (notes_[kind] > kNotesShown)
        std::fprintf(stderr, "corvane: note: %ld more notes not shown: %s\n",
                     notes_[kind] - kNotesShown, kNoteKindNames[kind]);
    std::string line = "corvane: dry run: " + std::to_string(names) + " names, " +
                       std::to_string(merged) + " merged, " + std::to_string(copied) +
                       " copied; " + std::to_string(problems_) +
                       (problems_ == 1 ? " problem" : " problems") + "; notes:";
    std::vector<std::pair<std::string, long>> counts;
    for (int kind = 0; kind < kNoteKinds; ++kind) {
      line += std::string(kind ? ", " : " ") + std::to_string(notes_[kind]) + " " +
              kNoteKindNames[kind];
      counts.emplace_back(kNoteKindNames[kind], notes_[kind]);
    }
    line += problems_ ? "; the run would stop at " + first_stop_ : "; the run would complete";
    account_.dry_run_summary(problems_, counts, first_);
    std::fprintf(stderr, "%s\n", line.c_str());
  }

  long problems() const { return problems_; }

 private:
  observe::Account& account_;
  long problems_ = 0;
  long notes_[kNoteKinds] = {};
  std::optional<observe::StepFailure> first_;
  std::string first_stop_;
};

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The dry run's world.  The reads are the run's own (the listings, the
// parses, the printed lines); the writes are decided against the disk
// model; a failure is reported and the body goes on.
class ForeseenEffects : public RunEffects {
 public:
  explicit ForeseenEffects(Report& report) : disk_(current_umask()), report_(report) {
    element_names_.emplace();
    open_name_ = interned_str("open");
    close_name_ = interned_str("close");
  }

  long merged() const { return merged_; }
  long copied() const { return copied_; }

  // The notes look at what the step is about to use: the two images before
  // the first parse, the two documents' objects before they are joined.
  void entering(const Module& m, int line) override {
    if (PyErr_CheckSignals() < 0) {
      PyErr_Clear();
      throw Interrupted();
    }
    if (line == 41) note(m, [&] { note_images_differ(m); });
    if (line == 48) note(m, [&] { note_merged_objects(m); });
  }

  bool carry_on(const Module& m, int line) override {
    report_.problem(m, line);
    return true;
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
    before.ensure();
    std::string source = path(m, source_name), destination = path(m, destination_name);
    FileStatus to = disk_.status(destination);
    if (to.is_directory()) {
      destination = join_path(destination, base_name(source));
      to = disk_.status(destination);
    }
    FileStatus from = disk_.status(source);
    if (from.same_file(to))
      raise_same_file(m, path_from_bytes(source), path_from_bytes(destination));
    if (from.is_named_pipe()) raise_named_pipe(m, path_from_bytes(source));
    if (to.is_named_pipe()) raise_named_pipe(m, path_from_bytes(destination));
    open_for_reading(m, source);
    open_for_writing(destination);
    disk_.record_written(destination);
    if (!from.exists()) from = disk_.status(source);
    if (int error = disk_.change_mode(destination, from.mode & 07777))
      raise_error_on(PyExc_OSError, error, destination);
  }

  // <tree>.write(<path>): the open decided, the serialisation performed in
  // memory.
  void write(const Module& m, const Ref* tree_name, const Ref& path_name,
             Precheck& before) override {
    before.ensure();
    std::string file = path(m, path_name);
    open_for_writing(file);
    disk_.record_written(file);
    if (!tree_name) return;
    Ref write = m.global(*tree_name).attr(m.names.write);
    std::string bytes;
    if (native::serialize(write.get(), &bytes)) return;
    write.call({memory_file(m)});
  }

  // The run's own print, counted.
  void print_entry_line(const Module& m, const Ref& line_template) override {
    ++(line_template.get() == m.names.merged_line.get() ? merged_ : copied_);
    RunEffects::print_entry_line(m, line_template);
  }

 private:
  static std::string path(const Module& m, const Ref& name) { return path_bytes(m.global(name)); }

  // open(path, "rb") and close: performed, since it only reads.
  void open_for_reading(const Module& m, const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      struct stat st;
      bool plain = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
      close(fd);
      if (plain) return;
    }
    // The interpreter's own open, for its own exception.
    Ref opened = m.builtins.attr(open_name_).call({path_from_bytes(file), str_from("rb")});
    opened.attr(close_name_).call({});
  }

  void open_for_writing(const std::string& file) {
    if (int error = disk_.open_for_writing(file)) raise_error_on(open_error_class(), error, file);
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
      bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
      PyErr_Clear();
      if (interrupted) throw Interrupted();
    }
  }

  void note_images_differ(const Module& m) {
    const Names& n = m.names;
    std::string first = path(m, n.jpg_from_file);
    std::string second = path_bytes(image_path(m, n.jpg_from_2_dir));
    if (same_content(first, second) == false)
      report_.note(kImagesDiffer,
                   {"", entry_, {first, second},
                    "'" + second + "' differs from the first input's image; the merge keeps the first",
                    ""});
  }

  // Objects of the second document that repeat one of the first's, and
  // boxes outside the size the first document declares.
  void note_merged_objects(const Module& m) {
    const Names& n = m.names;
    Ref first_root = m.global(n.root_from_1), objects = m.global(n.objs);
    std::optional<ElementView> root = view(*element_names_, first_root.get());
    if (!root || !PyList_Check(objects.get())) return;
    std::vector<LabelledBox> first_boxes;
    for (const auto& [tag, element] : root->children)
      if (tag == "object")
        if (std::optional<LabelledBox> box = labelled_box(*element_names_, element))
          first_boxes.push_back(*box);
    std::optional<double> width, height;
    std::string size_text, size_json;
    if (PyObject* size = root->child("size"))
      if (std::optional<ElementView> s = view(*element_names_, size)) {
        std::optional<std::string> w = child_text(*element_names_, s->child("width"));
        std::optional<std::string> h = child_text(*element_names_, s->child("height"));
        if (w && h) {
          width = number(*w);
          height = number(*h);
          size_text = *w + "x" + *h;
          size_json = observe::JsonObject().text("width", *w).text("height", *h).json();
        }
      }
    std::string second = path(m, n.xml_from_2_file), first = path(m, n.xml_from_1_file);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects.get()); ++i) {
      std::optional<LabelledBox> box = labelled_box(*element_names_, PyList_GET_ITEM(objects.get(), i));
      if (!box) continue;
      for (const LabelledBox& earlier : first_boxes)
        if (box->same_as(earlier)) {
          report_.note(kRepeatedObject, {"", entry_, {first, second},
                                         "'" + second + "': " + box->described() +
                                             " repeats one of the first input's",
                                         box->json()});
          break;
        }
      if (width && height && *width > 0 && *height > 0 && box->values[0] && box->values[1] &&
          box->values[2] && box->values[3] &&
          (*box->values[0] < 0 || *box->values[1] < 0 || *box->values[2] > *width ||
           *box->values[3] > *height))
        report_.note(kOutsideImage,
                     {"", entry_, {first, second},
                      "'" + second + "': " + box->described() +
                          " lies outside the first input's image size " + size_text,
                      box->json() + ", \"size\": " + size_json});
    }
  }

  DiskModel disk_;
  Report& report_;
  std::optional<ElementNames> element_names_;
  Ref open_name_, close_name_;
  std::string entry_;
  long merged_ = 0, copied_ = 0;
};

// The run's values under the run's names, in a namespace of our own.
void start_namespace(Module& m) {
  m.dict = check(PyDict_New());
  m.builtins = builtins_module();
  m.names.create();
  // The body then passes its main-module gate.
  m.bind(m.names.dunder_name, m.names.dunder_main);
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
      if (PyErr_CheckSignals() < 0) throw Interrupted();
      std::optional<std::string> entry =
          observe::bytes_of(Ref::borrow(PyList_GET_ITEM(listing.get(), i)));
      if (entry) inventory.read(join_path(*directory, *entry));
    }
    account.classes(input + 1, *root, inventory);
  }
}

}  // namespace

int dry_run(observe::Account& account, BodyObserver& watch) {
  Report report(account);
  Module m;
  m.observer = &watch;
  std::optional<ForeseenEffects> effects;
  try {
    start_namespace(m);
    effects.emplace(report);
  } catch (const HostError&) {
    report.problem(m, 1);
    report.finish(0, 0, 0);
    return 1;
  }
  try {
    run_module_body(m, *effects);
    if (account.keeps_report()) take_inventories(m, account);
  } catch (const Interrupted&) {
    PyErr_Clear();
    int line = m.position.statement_line;
    const Step* step = step_at(line);
    std::optional<std::string> entry;
    if (step && step->of_entry) entry = observe::bound_bytes(m, m.names.xml_name);
    account.stopped({line, entry, "KeyboardInterrupt", std::nullopt},
                    "corvane: dry run interrupted");
    std::fprintf(stderr, "corvane: dry run interrupted\n");
    return 130;
  }
  report.finish(effects->merged() + effects->copied(), effects->merged(), effects->copied());
  return report.problems() ? 1 : 0;
}

}  // namespace corvane::command
