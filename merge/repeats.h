// --drop-repeats: which objects of the second document a merge appends.
//
// An object of the second document repeats one of the first's when both
// have the same class name (the text of `name`, stripped) and their boxes
// (the texts of bndbox's xmin, ymin, xmax and ymax, stripped, read as
// numbers) are the same four numbers, or with an IOU, overlap with an
// intersection over union of at least it.  An object whose name or box does
// not read so repeats none and is always appended, and so does one whose
// name is empty once stripped.  Everything is read
// through the interpreter's own elements: each child as find(<tag>) finds a
// plain tag, the first direct child whose .tag equals it (looked up by
// iterating the element, which on 2.7 costs a fraction of ElementPath's
// find), then its .text; so what a replaced ElementTree gives is what is
// compared.  The first document's objects are its root's children whose
// tag is "object", as findall("object") finds them.  Each step of an
// iteration is a Python call on 2.7, but over the interpreter's own
// element (native/children.cc): the corners are found in one walk over
// bndbox that stops at the last, and a second document's object is read
// past its name only when the first document has an object of that class.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/module.h"

namespace corvane {

// An object's class name and box as its document writes them (stripped),
// with the box's numbers.
struct ObjectBox {
  std::string name;
  std::string corners[4];  // xmin, ymin, xmax, ymax
  double values[4] = {};
};

// An object of the second document left out, and the first's it repeats.
struct DroppedObject {
  ObjectBox object;
  ObjectBox repeats;
  std::optional<double> iou;  // with --drop-repeats=IOU: theirs
};

// The text without the white space around it (space, tab, CR, LF), as a
// class name or a coordinate is read.
std::string stripped(const std::string& text);
// A finite number in decimal notation (an optional sign, digits with an
// optional point, an optional exponent) that is the whole of a
// coordinate's text, or nothing.
std::optional<double> coordinate_value(const std::string& text);

// The name and box of an object element, or nothing when it has no
// readable ones.  On failure of the interpreter's own calls the pending
// exception is set and HostError thrown.
std::optional<ObjectBox> object_box(const Module& m, const Ref& object);

// Intersection over union of two boxes; 1 for two empty boxes at the same
// four numbers, 0 for other boxes with no area between them.
double intersection_over_union(const ObjectBox& a, const ObjectBox& b);

// The first of `earlier` that `box` repeats under `iou` (nothing: the same
// four numbers), or nothing.
const ObjectBox* repeated(const ObjectBox& box, const std::vector<ObjectBox>& earlier,
                          const std::optional<double>& iou, double* overlap);

// A new list of the elements of `objects` that repeat no `object` child of
// `root`, in order; each left out is added to `dropped`.  On failure the
// pending exception is set, HostError thrown and `dropped` may hold some.
Ref kept_objects(const Module& m, const Ref& root, const Ref& objects,
                 std::vector<DroppedObject>* dropped);

}  // namespace corvane
