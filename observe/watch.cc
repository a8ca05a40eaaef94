#include "observe/watch.h"

#include <iterator>

#include "host/ops.h"
#include "host/strings.h"

namespace corvane::command::observe {

std::optional<std::string> bytes_of(const Ref& value) {
  try {
    return path_bytes(value);
  } catch (const HostError&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

std::optional<std::string> bound_bytes(const Module& m, const Ref& name) {
  try {
    return bytes_of(m.global(name));
  } catch (const HostError&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

void AccountWatch::listed(const Module& m) {
  const Names& n = m.names;
  try {
    Ref first = m.global(n.from_1_xmls), second = m.global(n.from_2_xmls);
    // A listing that is no list or tuple is walked once, by the body alone.
    auto is_sequence = [](const Ref& l) {
      return PyList_CheckExact(l.get()) || PyTuple_CheckExact(l.get());
    };
    if (!is_sequence(first) || !is_sequence(second)) return;
    Ref in_first = hashed_index(first);
    long only_second = 0;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(second.get()); ++i)
      if (!contains(in_first, Ref::borrow(PySequence_Fast_GET_ITEM(second.get(), i))))
        ++only_second;
    long first_size = static_cast<long>(PySequence_Fast_GET_SIZE(first.get()));
    account_.listed(first_size, static_cast<long>(PySequence_Fast_GET_SIZE(second.get())),
                    first_size + only_second);
  } catch (const HostError&) {
    PyErr_Clear();
  }
}

void AccountWatch::dropped(const Module& m, const std::vector<DroppedObject>& objects) {
  dropped_.clear();
  dropped_entry_ = bound_bytes(m, m.names.xml_name).value_or("");
  std::string file = bound_bytes(m, m.names.xml_from_2_file).value_or("");
  for (const DroppedObject& d : objects) {
    DroppedRecord record{file, d.object.name, d.repeats.name, {}, {}, d.iou};
    record.box.assign(std::begin(d.object.corners), std::end(d.object.corners));
    record.repeats_box.assign(std::begin(d.repeats.corners), std::end(d.repeats.corners));
    dropped_.push_back(std::move(record));
  }
}

void AccountWatch::rewritten(const Module& m) {
  rewritten_entry_ = bound_bytes(m, m.names.xml_name).value_or("");
}

void AccountWatch::printing(const Module&, Handling) { account_.before_output(); }

void AccountWatch::handled(const Module& m, Handling how) {
  const Names& n = m.names;
  HandledName name;
  name.name = bound_bytes(m, n.xml_name).value_or("");
  name.merged = how == Handling::kMerged;
  name.input = how == Handling::kCopiedFromSecond ? 2 : 1;
  // Never another entry's: one whose merge stopped before its line.
  if (how == Handling::kMerged && name.name == dropped_entry_) name.dropped = std::move(dropped_);
  dropped_.clear();
  name.rewritten = !name.merged && rewritten_entry_ == name.name;
  rewritten_entry_.reset();
  if (account_.keeps_report()) {
    // A value the body could not bind (a dry run goes on past the step)
    // leaves its file out.
    auto file = [&](const Ref& path, std::initializer_list<const Ref*> sources) {
      WrittenFile written;
      std::optional<std::string> to = bound_bytes(m, path);
      if (!to) return;
      written.path = *to;
      for (const Ref* source : sources)
        if (std::optional<std::string> from = bound_bytes(m, *source))
          written.from.push_back(*from);
      name.files.push_back(std::move(written));
    };
    // In the order the body wrote them.
    switch (how) {
      case Handling::kMerged:
        file(n.jpg_to_file, {&n.jpg_from_file});
        file(n.xml_to_file, {&n.xml_from_1_file, &n.xml_from_2_file});
        break;
      case Handling::kCopiedFromFirst:
        file(n.jpg_to_file, {&n.jpg_from_file});
        file(n.xml_to_file, {&n.xml_from_1_file});
        break;
      case Handling::kCopiedFromSecond:
        file(n.xml_to_file, {&n.xml_from_2_file});
        file(n.jpg_to_file, {&n.jpg_from_file});
        break;
    }
  }
  account_.handled(name);
}

void AccountWatch::list_written(const Module& m) {
  if (std::optional<std::string> file = bound_bytes(m, m.names.list_to_file))
    account_.list_written(*file);
}

}  // namespace corvane::command::observe
