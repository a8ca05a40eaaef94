// The dry run: the run's steps, in the run's order, each foreseen instead
// of performed.
//
// A step that only computes (a join, a split, a membership test) is
// performed, through the same operations as the run, in a namespace of our
// own that holds the run's values under the run's names.  A step that would
// write is decided against the disk model: the errno its open, mkdir or
// chmod would meet becomes the exception the interpreter raises for it,
// built by the interpreter.  A step that only reads is performed: the parse
// with the run's own parse, a source opened for reading and closed, and the
// writer's refusals found by serialising the merged document into memory.
// The run's refusals of writes into the inputs (merge/guard.h) only read,
// and are asked as the run asks them.  Every text a problem shows is thus
// the interpreter's own or the run's.
//
// After a problem the walk goes on as if that step had succeeded, so one
// dry run shows every problem the disk decides; only the first is a
// promise about the run.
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
#include "host/module.h"
#include "host/ops.h"
#include "host/strings.h"
#include "merge/guard.h"
#include "native/native.h"

namespace corvane::command {
namespace {

// Ctrl-C during the dry run: nothing more is foreseen.
struct Interrupted {};

// Notes of one kind shown before the rest are only counted.
constexpr long kNotesShown = 200;

// The last line of the interpreter's report of an exception, as its
// traceback printer writes it: the class, prefixed by its module unless
// that is the builtin one, then ": " and str(value) when that is not empty.
std::string exception_line(PyObject* type, PyObject* value) {
  std::string line;
  if (PyExceptionClass_Check(type)) {
    const char* class_name = PyExceptionClass_Name(type);
    if (const char* dot = class_name ? std::strrchr(class_name, '.') : nullptr)
      class_name = dot + 1;
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    std::optional<std::string> module_name = text_of(module.get());
    if (!module) {
      line = "<unknown>";
    } else if (module_name && *module_name != builtin_exceptions_module()) {
      line = *module_name + ".";
    }
    line += class_name ? class_name : "<unknown>";
  } else if (Ref text = Ref::steal(PyObject_Str(type))) {
    line = text_of(text.get()).value_or("");
  }
  if (value && value != Py_None) {
    Ref text = Ref::steal(PyObject_Str(value));
    std::optional<std::string> shown_value = text_of(text.get());
    if (shown_value && !shown_value->empty()) line += ": " + *shown_value;
  }
  PyErr_Clear();
  return line;
}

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

// Raises kind(text), the text holding paths as the system's bytes.
[[noreturn]] void raise_with_text(const Ref& kind, const std::string& text) {
  Ref message = path_from_bytes(text);
  PyErr_SetObject(kind.get(), message.get());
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

class Report {
 public:
  // "corvane: line 34: entry 'x.xml': IOError: ..." for the pending
  // exception, which is cleared.
  void problem(int line, const std::optional<std::string>& entry) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Fetched and normalised: ours now.
    Ref kind = Ref::steal(type), instance = Ref::steal(value), frames = Ref::steal(traceback);
    if (kind && PyErr_GivenExceptionMatches(kind.get(), PyExc_KeyboardInterrupt))
      throw Interrupted();
    std::string text = kind ? exception_line(kind.get(), instance.get()) : "<unknown>";
    std::string where = "line " + std::to_string(line);
    if (entry) where += ": entry " + *entry;
    std::fprintf(stderr, "corvane: %s: %s\n", where.c_str(), text.c_str());
    if (problems_++ == 0) {
      first_stop_ = entry ? "entry " + *entry + ", line " + std::to_string(line)
                          : "line " + std::to_string(line);
    }
  }

  void note(NoteKind kind, const std::string& entry, const std::string& what) {
    if (notes_[kind]++ < kNotesShown)
      std::fprintf(stderr, "corvane: note: entry %s: %s\n", entry.c_str(), what.c_str());
  }

  // The notes not shown, then the summary line.
  void finish(long names, long merged, long copied) {
    static const char* const kinds[] = {"images differ", "repeated objects",
                                        "boxes outside the image"};
    for (int kind = 0; kind < kNoteKinds; ++kind)
      if (notes_[kind] > kNotesShown)
        std::fprintf(stderr, "corvane: note: %ld more notes not shown: %s\n",
                     notes_[kind] - kNotesShown, kinds[kind]);
    std::string line = "corvane: dry run: " + std::to_string(names) + " names, " +
                       std::to_string(merged) + " merged, " + std::to_string(copied) +
                       " copied; " + std::to_string(problems_) +
                       (problems_ == 1 ? " problem" : " problems") + "; notes:";
    for (int kind = 0; kind < kNoteKinds; ++kind)
      line += std::string(kind ? ", " : " ") + std::to_string(notes_[kind]) + " " + kinds[kind];
    line += problems_ ? "; the run would stop at " + first_stop_ : "; the run would complete";
    std::fprintf(stderr, "%s\n", line.c_str());
  }

  long problems() const { return problems_; }

 private:
  long problems_ = 0;
  long notes_[kNoteKinds] = {};
  std::string first_stop_;
};

class DryRun {
 public:
  DryRun() : disk_(current_umask()) {}

  int run() {
    try {
      element_names_.emplace();
      m_.dict = check(PyDict_New());
      m_.builtins = builtins_module();
      m_.names.create();
      open_name_ = interned_str("open");
      close_name_ = interned_str("close");
    } catch (const HostError&) {
      report_.problem(1, std::nullopt);
      report_.finish(0, 0, 0);
      return 1;
    }
    try {
      walk_the_run();
    } catch (const Interrupted&) {
      std::fprintf(stderr, "corvane: dry run interrupted\n");
      return 130;
    }
    report_.finish(names_, merged_, copied_);
    return report_.problems() ? 1 : 0;
  }

 private:
  static mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
  }

  // Foresees one step at `line`: false when the run would fail there, the
  // problem then reported.
  template <class Foresee>
  bool step(int line, Foresee foresee) {
    m_.at(line);
    try {
      foresee();
      return true;
    } catch (const HostError&) {
      std::optional<std::string> entry;
      if (line >= 31 && line != 57 && entry_) entry = *entry_;
      report_.problem(line, entry);
      return false;
    }
  }

  Ref value(const Ref& name) const { return m_.global(name); }
  std::string path(const Ref& name) const { return path_bytes(value(name)); }
  Ref os_path(const Ref& operation) const {
    return value(m_.names.os).attr(m_.names.path).attr(operation);
  }

  Ref import(const Ref& name, const Ref* from_list = nullptr) {
    return m_.import(name, from_list);
  }

  Ref join(const Ref& directory, const Ref& entry) {
    Ref join_function = os_path(m_.names.join);
    if (Ref joined = native::join(join_function.get(), directory.get(), entry.get())) return joined;
    return join_function.call({directory, entry});
  }

  // --- the writes, decided against the disk model ------------------------

  // Statement lines test_line and create_line: the directory bound as
  // <directory> created when missing.
  void make_directory_if_missing(int test_line, int create_line, const Ref& directory) {
    bool missing = false;
    step(test_line, [&] { missing = !disk_.status(path(directory)).exists(); });
    if (!missing) return;
    step(create_line, [&] {
      std::string failed;
      if (int error = disk_.make_directories(path(directory), recursion_headroom(), &failed)) {
        // Goes on as if made.
        disk_.force_directory(path(directory));
        if (error == DiskModel::kTooDeep) raise_makedirs_too_deep();
        raise_error_on(PyExc_OSError, error, failed);
      }
    });
  }

  void refuse_named_pipe(const std::string& file) { refuse_named_pipe(file, disk_.status(file)); }
  void refuse_named_pipe(const std::string& file, const FileStatus& status) {
    if (!status.is_named_pipe()) return;
    raise_with_text(value(m_.names.shutil).attr(m_.names.SpecialFileError),
                    "`" + file + "` is a named pipe");
  }

  // open(path, "rb") and close: performed, since it only reads.
  void open_for_reading(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      struct stat st;
      bool plain = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
      close(fd);
      if (plain) return;
    }
    // The interpreter's own open, for its own exception.
    Ref opened = m_.builtins.attr(open_name_).call({path_from_bytes(file), str_from("rb")});
    opened.attr(close_name_).call({});
  }

  void open_for_writing(const std::string& file) {
    if (int error = disk_.open_for_writing(file)) raise_error_on(open_error_class(), error, file);
  }

  // shutil.copy(<source>, <destination>).
  void copy_file(const Ref& source_name, const Ref& destination_name) {
    std::string source = path(source_name), destination = path(destination_name);
    FileStatus to = disk_.status(destination);
    if (to.is_directory()) {
      destination = join_path(destination, base_name(source));
      to = disk_.status(destination);
    }
    FileStatus from = disk_.status(source);
    if (from.same_file(to))
      raise_same_file(m_, path_from_bytes(source), path_from_bytes(destination));
    refuse_named_pipe(source, from);
    refuse_named_pipe(destination, to);
    open_for_reading(source);
    open_for_writing(destination);
    disk_.record_written(destination);
    if (!from.exists()) from = disk_.status(source);
    if (int error = disk_.change_mode(destination, from.mode & 07777))
      raise_error_on(PyExc_OSError, error, destination);
  }

  // ET.parse(<path>), performed, with the run's refusal of a named pipe.
  Ref parse_file(const Ref& path_name) {
    refuse_named_pipe(path(path_name));
    Ref parse = value(m_.names.ET).attr(m_.names.parse);
    Ref file = value(path_name);
    if (Ref tree = native::parse(parse.get(), file.get())) return tree;
    return parse.call({file});
  }

  // <tree>.write(<path>): the open decided, the serialisation performed in
  // memory.
  void write_tree(const Ref& tree_name, const Ref& path_name, bool have_tree) {
    std::string file = path(path_name);
    writes_.refuse_write_onto_input(m_, path_name);
    refuse_named_pipe(file);
    open_for_writing(file);
    disk_.record_written(file);
    if (!have_tree) return;
    Ref write = value(tree_name).attr(m_.names.write);
    std::string bytes;
    if (native::serialize(write.get(), &bytes)) return;
    write.call({memory_file(m_)});
  }

  void print_entry_line(const Ref& line_template) {
    Ref print = print_function(m_);
    print_line(print, line_template.attr(m_.names.format).call({value(m_.names.xml_name)}));
  }

  void split_entry_name() {
    Ref splitext = os_path(m_.names.splitext);
    Ref entry = value(m_.names.xml_name);
    Ref parts = native::splitext(splitext.get(), entry.get());
    if (!parts) parts = splitext.call({entry});
    auto [name, ext] = unpack_pair(parts);
    m_.bind(m_.names.name, name);
    m_.bind(m_.names.ext, ext);
  }

  Ref image_path(const Ref& directory) {
    return join(value(directory), concat(value(m_.names.name), m_.names.jpg_suffix));
  }

  // --- the notes -------------------------------------------------------------

  // A note is never a problem: whatever fails on its way is dropped, but an
  // interrupt.
  template <class Look>
  void note(Look look) {
    try {
      look();
    } catch (const HostError&) {
      bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
      PyErr_Clear();
      if (interrupted) throw Interrupted();
    }
  }

  void note_images_differ() {
    const Names& n = m_.names;
    std::string first = path(n.jpg_from_file);
    std::string second = path_bytes(image_path(n.jpg_from_2_dir));
    if (same_content(first, second) == false)
      report_.note(kImagesDiffer, *entry_,
                   "'" + first + "' and '" + second +
                       "' differ: the merge keeps the first and puts the second's boxes on it");
  }

  // Objects of the second document that repeat one of the first's, and
  // boxes outside the size the first document declares.
  void note_merged_objects(const Ref& first_root, const Ref& objects) {
    std::optional<ElementView> root = view(*element_names_, first_root.get());
    if (!root || !PyList_Check(objects.get())) return;
    std::vector<LabelledBox> first_boxes;
    for (const auto& [tag, element] : root->children)
      if (tag == "object")
        if (std::optional<LabelledBox> box = labelled_box(*element_names_, element))
          first_boxes.push_back(*box);
    std::optional<double> width, height;
    std::string size_text;
    if (PyObject* size = root->child("size"))
      if (std::optional<ElementView> s = view(*element_names_, size)) {
        std::optional<std::string> w = child_text(*element_names_, s->child("width"));
        std::optional<std::string> h = child_text(*element_names_, s->child("height"));
        if (w && h) {
          width = number(*w);
          height = number(*h);
          size_text = *w + "x" + *h;
        }
      }
    const Names& n = m_.names;
    std::string second = path(n.xml_from_2_file), first = path(n.xml_from_1_file);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects.get()); ++i) {
      std::optional<LabelledBox> box = labelled_box(*element_names_, PyList_GET_ITEM(objects.get(), i));
      if (!box) continue;
      for (const LabelledBox& earlier : first_boxes)
        if (box->same_as(earlier)) {
          report_.note(kRepeatedObject, *entry_,
                       box->described() + " of '" + second + "' repeats one of '" + first + "'");
          break;
        }
      if (width && height && *width > 0 && *height > 0 && box->values[0] && box->values[1] &&
          box->values[2] && box->values[3] &&
          (*box->values[0] < 0 || *box->values[1] < 0 || *box->values[2] > *width ||
           *box->values[3] > *height))
        report_.note(kOutsideImage, *entry_,
                     box->described() + " of '" + second + "' lies outside the image size " +
                         size_text + " of '" + first + "'");
    }
  }

  // --- the run's steps -------------------------------------------------------

  void walk_the_run() {
    const Names& n = m_.names;
    Ref every_name;
    if (!step(1, [&] { m_.bind(n.sys, import(n.sys)); })) return;
    if (!step(2, [&] { m_.bind(n.os, import(n.os)); })) return;
    if (!step(3, [&] {
          every_name = check(PyList_New(1));
          Py_INCREF(n.star.get());
          PyList_SET_ITEM(every_name.get(), 0, n.star.get());  // steals the new reference
          m_.bind(n.ET, import(n.xml_etree_ElementTree, &every_name));
        }))
      return;
    if (!step(4, [&] { m_.bind(n.shutil, import(n.shutil)); })) return;
    auto argument = [&](Py_ssize_t index) { return item(value(n.sys).attr(n.argv), index); };
    if (!step(7, [&] { m_.bind(n.from_1_dir, argument(1)); })) return;
    if (!step(8, [&] { m_.bind(n.from_2_dir, argument(2)); })) return;
    if (!step(9, [&] { m_.bind(n.to_dir, argument(3)); })) return;
    step(11, [&] { refuse_output_inside_input(m_); });
    make_directory_if_missing(11, 12, n.to_dir);
    auto subdirectory = [&](const Ref& root, const Ref& name) { return join(value(root), name); };
    if (!step(14, [&] { m_.bind(n.jpg_from_1_dir, subdirectory(n.from_1_dir, n.JPEGImages)); }) ||
        !step(15, [&] { m_.bind(n.xml_from_1_dir, subdirectory(n.from_1_dir, n.Annotations)); }) ||
        !step(16, [&] { m_.bind(n.jpg_from_2_dir, subdirectory(n.from_2_dir, n.JPEGImages)); }) ||
        !step(17, [&] { m_.bind(n.xml_from_2_dir, subdirectory(n.from_2_dir, n.Annotations)); }) ||
        !step(18, [&] { m_.bind(n.jpg_to_dir, subdirectory(n.to_dir, n.JPEGImages)); }) ||
        !step(19, [&] { m_.bind(n.xml_to_dir, subdirectory(n.to_dir, n.Annotations)); }))
      return;
    make_directory_if_missing(21, 22, n.jpg_to_dir);
    make_directory_if_missing(23, 24, n.xml_to_dir);
    step(25, [&] { refuse_output_directories_inside_inputs(m_); });
    auto list = [&](const Ref& directory) {
      return value(n.os).attr(n.listdir).call({value(directory)});
    };
    // Without both listings there is nothing to walk.
    bool listed_first = step(26, [&] { m_.bind(n.from_1_xmls, list(n.xml_from_1_dir)); });
    bool listed_second = step(27, [&] { m_.bind(n.from_2_xmls, list(n.xml_from_2_dir)); });
    if (!listed_first || !listed_second) return;
    // Each pass walks its listing as read when it starts, whatever kind of
    // iterable os.listdir gave; a failure of the walk ends it, as it ends
    // the run.
    Ref first_listing, second_listing, in_first, in_second;
    if (!step(29, [&] {
          first_listing = check(PySequence_List(value(n.from_1_xmls).get()));
          in_second = hashed_index(value(n.from_2_xmls));
        }))
      return;
    first_pass(first_listing, in_second);
    if (!step(57, [&] {
          second_listing = check(PySequence_List(value(n.from_2_xmls).get()));
          in_first = hashed_index(value(n.from_1_xmls));
        }))
      return;
    second_pass(second_listing, in_first);
  }

  // Binds the element as xml_name; the entry shown with later problems.
  void enter(Ref element) {
    if (PyErr_CheckSignals() < 0) {
      PyErr_Clear();
      throw Interrupted();
    }
    entry_ = shown(element);
    m_.bind(m_.names.xml_name, element);
  }

  void first_pass(const Ref& listing, const Ref& in_second) {
    const Names& n = m_.names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing.get()); ++i) {
      Ref element = Ref::borrow(PyList_GET_ITEM(listing.get(), i));
      ++names_;
      step(29, [&] { enter(std::move(element)); });
      step(31, [&] { split_entry_name(); });
      step(32, [&] { m_.bind(n.jpg_from_file, image_path(n.jpg_from_1_dir)); });
      step(33, [&] { m_.bind(n.jpg_to_file, image_path(n.jpg_to_dir)); });
      step(34, [&] {
        writes_.refuse_copy_onto_input(m_, n.jpg_from_file, n.jpg_to_file);
        copy_file(n.jpg_from_file, n.jpg_to_file);
      });
      step(34, [&] { writes_.note_first_pass_image(m_); });  // as if copied
      step(36, [&] { m_.bind(n.xml_from_1_file, join(value(n.xml_from_1_dir), value(n.xml_name))); });
      step(37, [&] { m_.bind(n.xml_to_file, join(value(n.xml_to_dir), value(n.xml_name))); });
      bool merged = false;
      step(39, [&] { merged = contains(in_second, value(n.xml_name)); });
      if (merged) {
        merge_annotation();
        ++merged_;
      } else {
        step(54, [&] {
          writes_.refuse_copy_onto_input(m_, n.xml_from_1_file, n.xml_to_file);
          copy_file(n.xml_from_1_file, n.xml_to_file);
        });
        step(55, [&] { print_entry_line(n.copied_line); });
        ++copied_;
      }
    }
  }

  void merge_annotation() {
    const Names& n = m_.names;
    step(40, [&] { m_.bind(n.xml_from_2_file, join(value(n.xml_from_2_dir), value(n.xml_name))); });
    note([&] { note_images_differ(); });
    bool first = step(41, [&] { m_.bind(n.tree_from_1, parse_file(n.xml_from_1_file)); });
    if (first) step(42, [&] { m_.bind(n.root_from_1, value(n.tree_from_1).attr(n.getroot).call({})); });
    bool second = step(43, [&] { m_.bind(n.tree_from_2, parse_file(n.xml_from_2_file)); });
    if (second) {
      step(44, [&] { m_.bind(n.root_from_2, value(n.tree_from_2).attr(n.getroot).call({})); });
      second = step(47, [&] { m_.bind(n.objs, value(n.tree_from_2).attr(n.findall).call({n.object})); });
    }
    if (first && second) {
      note([&] { note_merged_objects(value(n.root_from_1), value(n.objs)); });
      first = step(48, [&] { value(n.root_from_1).attr(n.extend).call({value(n.objs)}); });
    }
    // Without the second's objects the first document alone is what the
    // writer is given to refuse.
    step(49, [&] { write_tree(n.tree_from_1, n.xml_to_file, first); });
    step(50, [&] { print_entry_line(n.merged_line); });
  }

  void second_pass(const Ref& listing, const Ref& in_first) {
    const Names& n = m_.names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing.get()); ++i) {
      Ref element = Ref::borrow(PyList_GET_ITEM(listing.get(), i));
      step(57, [&] { enter(std::move(element)); });
      bool in_both = false;
      step(58, [&] { in_both = contains(in_first, value(n.xml_name)); });
      if (in_both) continue;
      ++names_;
      ++copied_;
      step(60, [&] { m_.bind(n.xml_from_2_file, join(value(n.xml_from_2_dir), value(n.xml_name))); });
      step(61, [&] { m_.bind(n.xml_to_file, join(value(n.xml_to_dir), value(n.xml_name))); });
      step(62, [&] {
        writes_.refuse_copy_onto_input(m_, n.xml_from_2_file, n.xml_to_file);
        copy_file(n.xml_from_2_file, n.xml_to_file);
      });
      step(65, [&] { split_entry_name(); });
      step(66, [&] { m_.bind(n.jpg_from_file, image_path(n.jpg_from_2_dir)); });
      step(67, [&] { m_.bind(n.jpg_to_file, image_path(n.jpg_to_dir)); });
      step(68, [&] {
        writes_.refuse_copy_onto_input(m_, n.jpg_from_file, n.jpg_to_file);
        writes_.refuse_image_written_earlier(m_);
        copy_file(n.jpg_from_file, n.jpg_to_file);
      });
      step(69, [&] { print_entry_line(n.copied_line); });
    }
  }

  Module m_;  // the run's values under the run's names, in a namespace of our own
  DiskModel disk_;
  // The run's own refusals of writes into the inputs and over its own
  // images: they only read, so the dry run asks them as the run does.
  WriteGuard writes_;
  Report report_;
  std::optional<ElementNames> element_names_;
  Ref open_name_, close_name_;
  std::optional<std::string> entry_;
  long names_ = 0, merged_ = 0, copied_ = 0;
};

}  // namespace

int dry_run() {
  DryRun dry;
  return dry.run();
}

}  // namespace corvane::command
