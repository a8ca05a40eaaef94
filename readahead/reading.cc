// The plan of a run from its module's values, read once the listings are
// bound: the paths the passes will make, in their order, as os.path.join
// and os.path.splitext make them, the annotations copied marked for the
// scan of their classes when the run gathers them.  A path the turn makes
// otherwise (a replaced operation) is simply never asked for.
#include "readahead/reading.h"

#include <exception>
#include <string_view>
#include <unordered_set>

#include "host/plain_path.h"
#include "merge/written_classes.h"
#include "native/native.h"

namespace corvane::readahead {
namespace {

// The value the namespace binds to <name>, looked up without running code.
PyObject* bound(const Module& m, const Ref& name) {
  return PyDict_GetItem(m.dict.get(), name.get());
}

// The plain names of a listing, in its order; false when it is not a list.
bool plain_names(PyObject* listing, std::vector<std::string_view>* names) {
  if (!listing || !PyList_CheckExact(listing)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing); ++i)
    if (const char* name = plain_path(PyList_GET_ITEM(listing, i))) names->push_back(name);
  return true;
}

std::unique_ptr<Window> start(const Module& m, const Effects& effects) {
  Effects::ReadAhead takes = effects.takes_read_ahead();
  bool copies = takes.copies;
  bool merged_documents = takes.merged_documents && native::parses_natively();
  if (!native::kEnabled || !(copies || merged_documents)) return nullptr;
  int readers = reader_count();
  if (readers <= 0) return nullptr;
  const Names& n = m.names;
  const char* jpg_from_1 = plain_path(bound(m, n.jpg_from_1_dir));
  const char* xml_from_1 = plain_path(bound(m, n.xml_from_1_dir));
  const char* xml_from_2 = plain_path(bound(m, n.xml_from_2_dir));
  const char* jpg_from_2 = plain_path(bound(m, n.jpg_from_2_dir));
  std::vector<std::string_view> first, second;
  if (!jpg_from_1 || !xml_from_1 || !xml_from_2 || !jpg_from_2 ||
      !plain_names(bound(m, n.from_1_xmls), &first) ||
      !plain_names(bound(m, n.from_2_xmls), &second))
    return nullptr;
  // A plain name equals another exactly when their bytes do.
  std::unordered_set<std::string_view> in_first(first.begin(), first.end());
  std::unordered_set<std::string_view> in_second(second.begin(), second.end());
  Plan plan;
  uint8_t images_1 = plan.directory(jpg_from_1), annotations_1 = plan.directory(xml_from_1);
  uint8_t annotations_2 = plan.directory(xml_from_2), images_2 = plan.directory(jpg_from_2);
  // Statement lines 34, then 41 and 43 (a merge) or 54 (a copy).
  for (std::string_view name : first) {
    uint32_t handle = plan.name(name);
    if (copies) plan.add(images_1, handle, true);
    bool merged = in_second.contains(name);
    if (merged ? merged_documents : copies) plan.add(annotations_1, handle, false, !merged);
    if (merged && merged_documents) plan.add(annotations_2, handle, false);
  }
  // Statement lines 62 and 68.
  for (std::string_view name : second) {
    if (in_first.contains(name)) continue;
    uint32_t handle = plan.name(name);
    if (copies) {
      plan.add(annotations_2, handle, false, true);
      plan.add(images_2, handle, true);
    }
  }
  if (plan.size() == 0) return nullptr;
  // The annotations copied are scanned for their classes as they are read,
  // when the run gathers them.
  Digester digester = gathers_classes(m) ? &scanned_classes : nullptr;
  return std::make_unique<Window>(std::move(plan), readers, digester);
}

}  // namespace

Reading::Reading(const Module& m, const Effects& effects) {
  try {
    window_ = start(m, effects);
  } catch (const std::exception&) {
    // Out of memory for the plan: the turns read for themselves.
  }
  set_current(window_.get());
}

Reading::~Reading() {
  set_current(nullptr);
  window_.reset();
}

}  // namespace corvane::readahead
