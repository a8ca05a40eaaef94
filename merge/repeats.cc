#include "merge/repeats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/ops.h"

namespace corvane {

Ref first_child(const Module& m, const Ref& element, const Ref& tag) {
  Ref iterator = check(PyObject_GetIter(element.get()));
  while (Ref child = Ref::steal(PyIter_Next(iterator.get()))) {
    int same = PyObject_RichCompareBool(child.attr(m.names.tag).get(), tag.get(), Py_EQ);
    if (same < 0) throw HostError();
    if (same) return child;
  }
  if (PyErr_Occurred()) throw HostError();
  return Ref();
}

namespace {

// <element>.find(<tag>).text, stripped; nothing when there is no such
// child or it has no text that is a string.
std::optional<std::string> child_text(const Module& m, const Ref& element, const Ref& tag) {
  Ref child = first_child(m, element, tag);
  if (!child) return std::nullopt;
  Ref text = child.attr(m.names.text);
  if (!PyUnicode_Check(text.get()) && !PyBytes_Check(text.get())) return std::nullopt;
  return stripped(text_bytes(text));
}

}  // namespace

std::string stripped(const std::string& text) {
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::optional<double> coordinate_value(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end;
  double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<ObjectBox> object_box(const Module& m, const Ref& object) {
  const Names& n = m.names;
  std::optional<std::string> name = child_text(m, object, n.name);
  if (!name) return std::nullopt;
  Ref box = first_child(m, object, n.bndbox);
  if (!box) return std::nullopt;
  ObjectBox b;
  b.name = *name;
  const Ref* corners[] = {&n.xmin, &n.ymin, &n.xmax, &n.ymax};
  for (int i = 0; i < 4; ++i) {
    std::optional<std::string> corner = child_text(m, box, *corners[i]);
    std::optional<double> value = corner ? coordinate_value(*corner) : std::nullopt;
    if (!value) return std::nullopt;
    b.corners[i] = *corner;
    b.values[i] = *value;
  }
  return b;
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
  std::vector<ObjectBox> first;
  Ref first_objects = root.attr(m.names.findall).call({m.names.object});
  Ref iterator = check(PyObject_GetIter(first_objects.get()));
  while (Ref object = Ref::steal(PyIter_Next(iterator.get())))
    if (std::optional<ObjectBox> box = object_box(m, object)) first.push_back(std::move(*box));
  if (PyErr_Occurred()) throw HostError();
  std::vector<Ref> kept;
  iterator = check(PyObject_GetIter(objects.get()));
  while (Ref object = Ref::steal(PyIter_Next(iterator.get()))) {
    std::optional<ObjectBox> box = object_box(m, object);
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
