#include "merge/repeats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/ops.h"
#include "native/native.h"

namespace corvane {
namespace {

// Visits each child of <element> as iterating it gives them, until `visit`
// returns false.  On 2.7 each step of that iteration is a call of the
// element's Python __getitem__, but for the interpreter's own element,
// whose list of children native::element_children gives to step through
// as __getitem__ would.
template <class Visit>
void each_child(const Ref& element, Visit visit) {
  Ref list = native::element_children(element.get());
  Ref iterator = list ? Ref() : check(PyObject_GetIter(element.get()));
  Py_ssize_t index = 0;
  while (true) {
    Ref child = !list ? Ref::steal(PyIter_Next(iterator.get()))
                : index < PyList_GET_SIZE(list.get())
                    ? Ref::borrow(PyList_GET_ITEM(list.get(), index++))
                    : Ref();
    if (!child || !visit(std::move(child))) break;
  }
  if (PyErr_Occurred()) throw HostError();
}

// Whether <element>.tag == <tag>.
bool has_tag(const Module& m, const Ref& element, const Ref& tag) {
  int same = PyObject_RichCompareBool(element.attr(m.names.tag).get(), tag.get(), Py_EQ);
  if (same < 0) throw HostError();
  return same;
}

// For each of `tags`, <element>.find(<tag>) for a plain tag: the first child
// whose tag is it, or nothing; in one walk over the children, which stops
// once each is found.
template <size_t N>
void first_children(const Module& m, const Ref& element, const Ref* const (&tags)[N],
                    Ref (&found)[N]) {
  size_t missing = N;
  each_child(element, [&](Ref child) {
    Ref tag = child.attr(m.names.tag);
    for (size_t i = 0; i < N; ++i) {
      if (found[i]) continue;
      int same = PyObject_RichCompareBool(tag.get(), tags[i]->get(), Py_EQ);
      if (same < 0) throw HostError();
      if (same) {
        found[i] = std::move(child);
        --missing;
        break;
      }
    }
    return missing > 0;
  });
}

// <child>.text, stripped; nothing when there is no child or it has no text
// that is a string.
std::optional<std::string> text_of(const Module& m, const Ref& child) {
  if (!child) return std::nullopt;
  Ref text = child.attr(m.names.text);
  if (!PyUnicode_Check(text.get()) && !PyBytes_Check(text.get())) return std::nullopt;
  return stripped(text_bytes(text));
}

// The class name of an object element, or nothing: a name that is empty
// once stripped is none, as a `name` without text is.
std::optional<std::string> class_of(const Module& m, const Ref& object) {
  const Ref* const tags[] = {&m.names.name};
  Ref found[1];
  first_children(m, object, tags, found);
  std::optional<std::string> name = text_of(m, found[0]);
  if (name && name->empty()) return std::nullopt;
  return name;
}

// The box of an object element whose class is `name`, or nothing.
std::optional<ObjectBox> box_of(const Module& m, const Ref& object, std::string name) {
  const Names& n = m.names;
  const Ref* const tags[] = {&n.bndbox};
  Ref box[1];
  first_children(m, object, tags, box);
  if (!box[0]) return std::nullopt;
  const Ref* const corner_tags[] = {&n.xmin, &n.ymin, &n.xmax, &n.ymax};
  Ref corners[4];
  first_children(m, box[0], corner_tags, corners);
  ObjectBox b;
  b.name = std::move(name);
  for (int i = 0; i < 4; ++i) {
    std::optional<std::string> corner = text_of(m, corners[i]);
    std::optional<double> value = corner ? coordinate_value(*corner) : std::nullopt;
    if (!value) return std::nullopt;
    b.corners[i] = *corner;
    b.values[i] = *value;
  }
  return b;
}

}  // namespace

std::string stripped(const std::string& text) {
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::optional<double> coordinate_value(const std::string& text) {
  // Decimal notation only: strtod alone would also read "0x30" as 48 and
  // "0x1p3" as 8.
  size_t i = 0, digits = 0;
  auto run_of_digits = [&] {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  digits = run_of_digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += run_of_digits();
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (run_of_digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  char* end;
  double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<ObjectBox> object_box(const Module& m, const Ref& object) {
  std::optional<std::string> name = class_of(m, object);
  if (!name) return std::nullopt;
  return box_of(m, object, std::move(*name));
}

double intersection_over_union(const ObjectBox& a, const ObjectBox& b) {
  auto area = [](const ObjectBox& x) {
    return std::max(0.0, x.values[2] - x.values[0]) * std::max(0.0, x.values[3] - x.values[1]);
  };
  double width = std::min(a.values[2], b.values[2]) - std::max(a.values[0], b.values[0]);
  double height = std::min(a.values[3], b.values[3]) - std::max(a.values[1], b.values[1]);
  double common = std::max(0.0, width) * std::max(0.0, height);
  double joined = area(a) + area(b) - common;
  if (joined > 0) return common / joined;
  return std::equal(a.values, a.values + 4, b.values) ? 1.0 : 0.0;
}

const ObjectBox* repeated(const ObjectBox& box, const std::vector<ObjectBox>& earlier,
                          const std::optional<double>& iou, double* overlap) {
  for (const ObjectBox& other : earlier) {
    if (other.name != box.name) continue;
    if (iou) {
      double o = intersection_over_union(box, other);
      if (o >= *iou) {
        *overlap = o;
        return &other;
      }
    } else if (std::equal(box.values, box.values + 4, other.values)) {
      return &other;
    }
  }
  return nullptr;
}

Ref kept_objects(const Module& m, const Ref& root, const Ref& objects,
                 std::vector<DroppedObject>* dropped) {
  // The root's object children, as findall("object") finds them.
  std::vector<ObjectBox> first;
  each_child(root, [&](Ref child) {
    if (has_tag(m, child, m.names.object))
      if (std::optional<ObjectBox> box = object_box(m, child)) first.push_back(std::move(*box));
    return true;
  });
  if (first.empty()) return Ref::borrow(objects.get());  // nothing to repeat: all kept
  std::vector<Ref> kept;
  Ref iterator = check(PyObject_GetIter(objects.get()));
  while (Ref object = Ref::steal(PyIter_Next(iterator.get()))) {
    // The box only of an object whose class the first document has.
    std::optional<std::string> name = class_of(m, object);
    bool of_a_class_there =
        name && std::any_of(first.begin(), first.end(),
                            [&](const ObjectBox& other) { return other.name == *name; });
    std::optional<ObjectBox> box =
        of_a_class_there ? box_of(m, object, std::move(*name)) : std::nullopt;
    double overlap = 0;
    const ObjectBox* earlier = box ? repeated(*box, first, m.options.repeat_iou, &overlap) : nullptr;
    if (!earlier) {
      kept.push_back(std::move(object));
      continue;
    }
    DroppedObject d{std::move(*box), *earlier, std::nullopt};
    if (m.options.repeat_iou) d.iou = overlap;
    dropped->push_back(std::move(d));
  }
  if (PyErr_Occurred()) throw HostError();
  return host_list(kept);
}

}  // namespace corvane
