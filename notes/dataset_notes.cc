#include "notes/dataset_notes.h"

#include <Python.h>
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

#include "host/exception.h"
#include "host/precheck.h"
#include "host/strings.h"
#include "native/files.h"
#include "merge/repeats.h"
#include "notes/class_names.h"
#include "notes/jpeg_frame.h"
#include "observe/json_lines.h"
#include "observe/report_file.h"
#include "observe/watch.h"
#include "readahead/window.h"
#include "splits/lists.h"

namespace corvane::command {
namespace {

bool interrupt_pending() { return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt); }

// Clears the pending exception, which a note may go without; an interrupt
// goes on up, still pending.
void ignore_failure() {
  if (interrupt_pending()) throw HostError();
  PyErr_Clear();
}

// The attributes the notes read an element by.
struct ElementNames {
  Ref tag = interned_str("tag");
  Ref text = interned_str("text");
};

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

  // As --drop-repeats compares them, but for the numbers: a name empty once
  // stripped is no class, and repeats nothing.
  bool same_as(const LabelledBox& other) const {
    if (name.empty() || name != other.name) return false;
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
    b.values[i] = coordinate_value(*corner);
  }
  return b;
}

// Whether a file open for reading at its start, that fstat() gave `sa`,
// holds the same bytes as `second`; nothing when either cannot be read
// whole.
std::optional<bool> same_content(int a, const struct stat& sa, const std::string& second) {
  struct stat sb;
  int b = native::open_to_look(second.c_str(), true, &sb);
  if (b < 0) return std::nullopt;
  std::optional<bool> same;
  if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) {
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

// The path bound as <name>, as bytes.
std::string path(const Module& m, const Ref& name) { return path_bytes(m.global(name)); }

// The notes, at the moments of the body that its hooks name.
class DatasetNotes final : public BodyNotes {
 public:
  DatasetNotes(Notebook& notebook, Effects& world) : notebook_(notebook), world_(world) {}

  // The two images, before the first document is parsed.
  void before_merge(const Module& m) override { note(m, [&] { note_images_differ(m); }); }

  // The two documents' objects and sizes, before they are joined.
  void before_append(const Module& m) override {
    note(m, [&] { note_merged_objects(m); });
    note(m, [&] { note_sizes(m); });
    note(m, [&] { count_classes(m.global(m.names.root_from_1), 0); });
    note(m, [&] { count_classes(m.global(m.names.root_from_2), 1); });
  }

  // With --drop-repeats: each object the merge leaves out.
  void dropped(const Module& m, const std::vector<DroppedObject>& objects) override {
    note(m, [&] {
      std::string second = path(m, m.names.xml_from_2_file);
      std::string first = path(m, m.names.xml_from_1_file);
      auto described = [](const ObjectBox& box) {
        return "object '" + box.name + "' (" + box.corners[0] + ", " + box.corners[1] + ", " +
               box.corners[2] + ", " + box.corners[3] + ")";
      };
      auto json = [](const ObjectBox& box) {
        observe::JsonArray corners;
        for (const std::string& corner : box.corners) corners.text(corner);
        return observe::JsonObject().text("name", box.name).raw("box", corners.json()).json();
      };
      for (const DroppedObject& d : objects) {
        std::string overlap;
        if (d.iou) {
          char iou[32];
          std::snprintf(iou, sizeof iou, "%.6g", *d.iou);
          overlap = iou;
        }
        observe::JsonObject details;
        details.raw("object", json(d.object)).raw("repeats", json(d.repeats));
        if (d.iou) details.raw("iou", overlap);
        notebook_.note(kDroppedObject, entry_, {first, second},
                       "'" + second + "': " + described(d.object) + " is dropped: it repeats " +
                           described(d.repeats) + " of the first input's" +
                           (d.iou ? " (IoU " + overlap + ")" : ""),
                       details.members_json());
      }
    });
  }

  // A copied annotation is read for its class names alone.
  void before_copy(const Module& m, const Ref& source_name, int input) override {
    note(m, [&] { count_copied_classes(m, source_name, input - 1); });
  }

  // What the dry run takes of the inputs then, and the class names alike.
  void after_last_name(const Module& m) override {
    note(m, [&] { notebook_.every_name_handled(m); });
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
      notebook_.note(kSplitLeak, "", {},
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
      notebook_.note(kLeftOut, "", {},
                   "id " + (left.unholdable ? observe::shown_path(left.id) : "'" + left.id + "'") +
                       " of " + left.split + kSides[left.side] + " " + why +
                       ": left out of the lists",
                   details.text("reason", why).members_json());
    }
    for (const splits::ByStem& stem : merged.by_stem)
      notebook_.note(kIdsByStem, "", {},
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
      notebook_.note(kListsNotWritten, "", {},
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
      std::string options;
      observe::JsonArray renames;
      for (const std::string& rename : renames_into_one(group)) {
        options += (options.empty() ? "" : " ") + rename_option(rename);
        renames.text(rename);
      }
      notebook_.note(kClassNamesAlike,
                   "", {}, "class names " + names + " differ only in case, spaces, '-' or '_'; " +
                   options + " makes them one",
                   observe::JsonObject().raw("counts", counts.json()).raw("renames", renames.json())
                       .members_json());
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
      if (interrupt_pending()) notebook_.interrupted();
      PyErr_Clear();
    }
  }

  // The first input's image is opened once, for this note and for its
  // frame, which the sizes' note takes later in the step.
  void note_images_differ(const Module& m) {
    const Names& n = m.names;
    first_frame_.reset();
    std::string first = path(m, n.jpg_from_file);
    struct stat st;
    int fd = native::open_to_look(first.c_str(), true, &st);
    first_frame_.emplace(first, fd >= 0 ? jpeg_file_frame_size(fd, st) : std::nullopt);
    if (fd < 0) return;
    struct Closed {
      int fd;
      ~Closed() { close(fd); }
    } closed{fd};
    std::string second = path_bytes(image_path(m, n.jpg_from_2_dir));
    if (same_content(fd, st, second) == false)
      notebook_.note(kImagesDiffer,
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
      width = coordinate_value(w);
      height = coordinate_value(h);
      size_text = w + "x" + h;
      size_json = observe::JsonObject().text("width", w).text("height", h).json();
    }
    std::string second = path(m, n.xml_from_2_file), first = path(m, n.xml_from_1_file);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects.get()); ++i) {
      std::optional<LabelledBox> box = labelled_box(element_names_, PyList_GET_ITEM(objects.get(), i));
      if (!box) continue;
      for (const LabelledBox& earlier : first_boxes)
        if (box->same_as(earlier)) {
          notebook_.note(kRepeatedObject, entry_, {first, second},
                       "'" + second + "': " + box->described() +
                           " repeats one of the first input's",
                       box->json());
          break;
        }
      if (width && height && *width > 0 && *height > 0 && box->values[0] && box->values[1] &&
          box->values[2] && box->values[3] &&
          (*box->values[0] < 0 || *box->values[1] < 0 || *box->values[2] > *width ||
           *box->values[3] > *height))
        notebook_.note(kOutsideImage,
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
    std::optional<double> x = coordinate_value(a), y = coordinate_value(b);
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
      notebook_.note(kSizesDiffer, entry_, {first_file, second_file},
                   "'" + second_file + "': size " +
                       shown_size(second->first, second->second) +
                       " differs from the first input's " +
                       shown_size(first->first, first->second),
                   "");
    std::optional<FrameSize> frame = first_frame_ && first_frame_->first == image
                                         ? first_frame_->second
                                         : jpeg_file_frame_size(image);
    if (!frame) return notebook_.unreadable_image(entry_, image);
    if (first && !(same_value(first->first, std::to_string(frame->width)) &&
                   same_value(first->second, std::to_string(frame->height))))
      notebook_.note(kSizesDiffer,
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
    // Read ahead, from this very file: a regular one, not a link, as the
    // open below finds it; its bytes stand for that open and read.
    struct stat ahead_status;
    std::string_view ahead;
    if (readahead::reading() && lstat(file.c_str(), &ahead_status) == 0 &&
        S_ISREG(ahead_status.st_mode) && readahead::take(file.c_str(), ahead_status, &ahead)) {
      notebook_.source_opened(file, ahead_status);
      return document_object_names(ahead);
    }
    struct stat st;
    int fd = native::open_to_look(file.c_str(), false, &st);
    if (fd < 0 && errno == 0) {  // a pipe or a device, known by its status
      notebook_.source_opened(file, st);
      return std::nullopt;
    }
    if (fd < 0) return scan_object_names(file);  // a link, or refused: as the scan opens it
    std::optional<std::vector<std::string>> names;
    notebook_.source_opened(file, st);
    if (S_ISREG(st.st_mode)) names = scan_object_names(fd);
    close(fd);
    return names;
  }

  Notebook& notebook_;
  Effects& world_;
  // The first input's image of the entry and its frame, as the images'
  // note read it.
  std::optional<std::pair<std::string, std::optional<FrameSize>>> first_frame_;
  ElementNames element_names_;
  std::string entry_;
  ClassCounts class_counts_;
};

}  // namespace

std::string counted(long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::unique_ptr<BodyNotes> dataset_notes(Notebook& notebook, Effects& world) {
  return std::make_unique<DatasetNotes>(notebook, world);
}

}  // namespace corvane::command
