// The module body: every step of the merge, written once.
//
// Each step is `step(N, ...)`: its statement line (a row of merge/steps.cc),
// then exactly one thing.  Every value is bound as a module attribute and
// read back by name where it is used, so the module holds the run's state
// whether it completes or not.  Files and the console are reached only
// through the Effects: the run performs them, the dry run foresees them.
// When a step fails the run stops there with the interpreter's exception;
// a body that goes on (the dry run's) reports it and goes on as if the step
// had succeeded, which is what the tests of `first` and `second` below are
// for (in the run they always hold).
#include "merge/body.h"

#include <map>
#include <optional>
#include <source_location>

#include "host/ops.h"
#include "host/strings.h"
#include "merge/guard.h"
#include "merge/observer.h"
#include "merge/rename.h"
#include "native/native.h"
#include "readahead/reading.h"
#include "splits/lists.h"

namespace corvane {
namespace {

// sys.argv[index].
Ref argument(const Module& m, Py_ssize_t index) {
  return item(m.global(m.names.sys).attr(m.names.argv), index);
}

// os.path.join(<directory>, <entry>()), in the order the statement
// evaluates it: os.path.join resolved afresh, the directory read back by
// name, then the entry.
template <class Entry>
Ref join_with(const Module& m, const Ref& directory, Entry entry) {
  Ref join = os_path(m, m.names.join);
  Ref directory_path = m.global(directory);
  Ref entry_value = entry();
  return call_join(join, directory_path, entry_value);
}

// os.path.join(<directory>, <entry>), both read back by name.
Ref join(const Module& m, const Ref& directory, const Ref& entry) {
  return join_with(m, directory, [&] { return m.global(entry); });
}

// os.path.splitext(xml_name).
Ref split_extension(const Module& m) {
  Ref splitext = os_path(m, m.names.splitext);
  Ref entry_name = m.global(m.names.xml_name);
  if (Ref parts = native::splitext(splitext.get(), entry_name.get())) {
    after_native();
    return parts;
  }
  return splitext.call({entry_name});
}

// name, ext = os.path.splitext(xml_name)
void split_entry_name(const Module& m) {
  const Names& n = m.names;
  auto [name, ext] = unpack_pair(split_extension(m));
  m.bind(n.name, name);
  m.bind(n.ext, ext);
}

// Membership of xml_name in the listing bound as <listing>.  The listing is
// read back at every test; its hashed index is made again only when the
// binding names another object, so a pass costs one index, not a search of
// the whole listing per entry.
class Membership {
 public:
  explicit Membership(const Ref& listing) : listing_name_(listing) {}

  bool holds_entry(const Module& m) {
    Ref listing = m.global(listing_name_);
    if (listing.get() != indexed_.get()) {
      index_ = hashed_index(listing);
      indexed_ = std::move(listing);
    }
    return contains(index_, m.global(m.names.xml_name));
  }

 private:
  const Ref& listing_name_;
  Ref indexed_;
  Ref index_;
};

// The notes of a body that takes none.
BodyNotes no_notes;

class Body {
 public:
  Body(Module& m, Effects& effects, GoingOn* going_on, BodyNotes& notes)
      : m(m), n(m.names), effects(effects), going_on(going_on), notes(notes) {}

  // Statement lines 1 to 6, the merge behind the gate, and the closing
  // binding of __test__.
  void run() {
    if (!step(1, [&] { m.bind(n.sys, m.import(n.sys)); })) return;
    if (!step(2, [&] { m.bind(n.os, m.import(n.os)); })) return;
    if (!step(3, [&] {
          Ref every_name = check(PyList_New(1));
          Py_INCREF(n.star.get());
          PyList_SET_ITEM(every_name.get(), 0, n.star.get());  // steals the new reference
          // A non-empty from-list makes __import__ return the submodule itself.
          m.bind(n.ET, m.import(n.xml_etree_ElementTree, &every_name));
        }))
      return;
    if (!step(4, [&] { m.bind(n.shutil, m.import(n.shutil)); })) return;
    bool main_module = false;
    if (!step(6, [&] { main_module = equals(m.global(n.dunder_name), n.dunder_main); })) return;
    if (main_module) run_merge();
    step(1, [&] { m.bind(n.dunder_test, check(PyDict_New())); });
    if (main_module) notes.after_last_name(m);
  }

 private:
  // Runs one step at its statement line: true when it succeeded, false
  // when it failed and the body goes on past it; otherwise the failure goes
  // on up with the interpreter's exception pending.  A body that goes on
  // looks for Ctrl-C before each step: its foreseen steps may never call
  // the interpreter, which would.
  template <class Perform>
  bool step(int line, Perform perform,
            std::source_location where = std::source_location::current()) {
    m.at(line, where);
    try {
      if (going_on) check_status(PyErr_CheckSignals());
      if (going_on && !going_on->performs(m)) return false;
      perform();
      return true;
    } catch (const HostError&) {
      if (!going_on) throw;
      going_on->step_failed(m);
      return false;
    }
  }

  // The entry's line: the entry is handled as `how`, and the observer, if
  // any, sees it around the print.
  void print_entry_line(Handling how, const Ref& line_template) {
    BodyObserver* observer = m.options.observer;
    if (observer) observer->printing(m, how);
    effects.print_entry_line(m, line_template);
    if (observer) observer->handled(m, how);
  }

  // Statement lines 7 to 27, then the two passes.
  void run_merge() {
    if (!step(7, [&] { m.bind(n.from_1_dir, argument(m, 1)); }) ||
        !step(8, [&] { m.bind(n.from_2_dir, argument(m, 2)); }) ||
        !step(9, [&] { m.bind(n.to_dir, argument(m, 3)); }))
      return;
    step(11, [&] {
      m.position.refusing = true;
      refuse_output_inside_input(m);
    });
    make_directory_if_missing(11, 12, n.to_dir);
    auto subdirectory = [&](const Ref& name, const Ref& root, const Ref& subdirectory) {
      m.bind(name, join_with(m, root, [&] { return Ref::borrow(subdirectory.get()); }));
    };
    if (!step(14, [&] { subdirectory(n.jpg_from_1_dir, n.from_1_dir, n.JPEGImages); }) ||
        !step(15, [&] { subdirectory(n.xml_from_1_dir, n.from_1_dir, n.Annotations); }) ||
        !step(16, [&] { subdirectory(n.jpg_from_2_dir, n.from_2_dir, n.JPEGImages); }) ||
        !step(17, [&] { subdirectory(n.xml_from_2_dir, n.from_2_dir, n.Annotations); }) ||
        !step(18, [&] { subdirectory(n.jpg_to_dir, n.to_dir, n.JPEGImages); }) ||
        !step(19, [&] { subdirectory(n.xml_to_dir, n.to_dir, n.Annotations); }))
      return;
    make_directory_if_missing(21, 22, n.jpg_to_dir);
    make_directory_if_missing(23, 24, n.xml_to_dir);
    step(25, [&] { refuse_output_directories_inside_inputs(m); });
    // Without both listings there is nothing to walk.
    bool listed_first =
        step(26, [&] { m.bind(n.from_1_xmls, effects.list(m, n.xml_from_1_dir)); });
    bool listed_second =
        step(27, [&] { m.bind(n.from_2_xmls, effects.list(m, n.xml_from_2_dir)); });
    if (!listed_first || !listed_second) return;
    if (m.options.observer) m.options.observer->listed(m);
    bool passed;
    {
      // Readers read ahead what the passes' copies and parses will take,
      // until the passes end, whichever way they end.
      readahead::Reading reading(m, effects);
      passed = first_pass() && second_pass();
    }
    if (passed && m.options.split_lists) split_lists();
  }

  // Creates <directory> with its missing parents unless it exists.
  void make_directory_if_missing(int test_line, int create_line, const Ref& directory) {
    bool missing = false;
    step(test_line, [&] { missing = !effects.exists(m, directory); });
    if (missing) step(create_line, [&] { effects.make_directories(m, directory); });
  }

  // Refuses to parse or write a named pipe, with the refusal shutil.copy
  // makes for the copies.
  void refuse_named_pipe(const Ref& path_name) {
    if (effects.is_named_pipe(m, path_name)) raise_named_pipe(m, m.global(path_name));
  }

  // shutil.copy(<source>, <destination>), refused onto an input file, and
  // for the second pass's image, over one the first pass wrote: that
  // refusal second, and made whatever the copy's open would show.
  void copy_file(const Ref& source_name, const Ref& destination_name,
                 bool second_pass_image = false) {
    Precheck before(
        [&] { writes.refuse_copy_onto_input(m, source_name, destination_name); });
    if (second_pass_image && writes.first_pass_wrote_image(m)) {
      before.ensure();
      writes.refuse_image_written_earlier(m);
    }
    effects.copy(m, source_name, destination_name, before);
  }

  // shutil.copy(<source>, xml_to_file); with --rename-class an annotation
  // that holds a renamed class is instead parsed (bound as <tree>), renamed
  // and written as the merge writes, within the copy's own step.
  void copy_annotation(const Ref& source_name, const Ref& tree_name) {
    Renaming* renaming = m.options.renaming;
    if (!renaming) return copy_file(source_name, n.xml_to_file);
    // The bytes as the copy reads them tell whether it may go ahead.
    Precheck copy_before(
        [&] { writes.refuse_copy_onto_input(m, source_name, n.xml_to_file); });
    auto holds = [renaming](std::string_view document) { return renaming->may_hold(document); };
    if (effects.copy_unless(m, source_name, n.xml_to_file, copy_before, holds)) return;
    Ref tree = parse_file(source_name);
    if (!renaming->rename_root(m, root_of(m, tree), true))
      return copy_file(source_name, n.xml_to_file);
    m.bind(tree_name, tree);
    renaming->rewrote();
    if (m.options.observer) m.options.observer->rewritten(m);
    Precheck before([&] {
      writes.refuse_write_onto_input(m, n.xml_to_file);
      refuse_named_pipe(n.xml_to_file);
    });
    effects.rewrite(m, tree_name, source_name, n.xml_to_file, before);
  }

  // ET.parse(<path>), refused for a named pipe.
  Ref parse_file(const Ref& path_name) {
    Precheck before([&] { refuse_named_pipe(path_name); });
    return effects.parse(m, path_name, before);
  }

  // Visits each element of the listing bound as <listing>, read once, by
  // position when it is a list or tuple, else through the iteration
  // protocol.  Fetching and stepping report <line>, and a failure there
  // ends the walk: false.
  template <class Visit>
  bool walk(int line, const Ref& listing_name, Visit visit) {
    Ref listing;
    if (!step(line, [&] { listing = m.global(listing_name); })) return false;
    PyObject* l = listing.get();
    if (PyList_CheckExact(l) || PyTuple_CheckExact(l)) {
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(l); ++i)
        visit(Ref::borrow(PySequence_Fast_GET_ITEM(l, i)));
      return true;
    }
    Ref iterator;
    if (!step(line, [&] { iterator = check(PyObject_GetIter(l)); })) return false;
    for (;;) {
      Ref element;
      if (!step(line, [&] {
            element = Ref::steal(PyIter_Next(iterator.get()));
            if (!element && PyErr_Occurred()) throw HostError();
          }))
        return false;
      if (!element) return true;
      visit(std::move(element));
    }
  }

  // Statement lines 29 to 55: every entry of the first input, image first,
  // then its annotation merged (when the second input lists the name) or
  // copied.
  bool first_pass() {
    Membership in_second(n.from_2_xmls);
    return walk(29, n.from_1_xmls, [&](const Ref& element) {
      step(29, [&] { m.bind(n.xml_name, element); });
      step(31, [&] { split_entry_name(m); });
      step(32, [&] { m.bind(n.jpg_from_file, image_path(m, n.jpg_from_1_dir)); });
      step(33, [&] { m.bind(n.jpg_to_file, image_path(m, n.jpg_to_dir)); });
      step(34, [&] { copy_file(n.jpg_from_file, n.jpg_to_file); });
      step(34, [&] { writes.note_first_pass_image(m); });  // the dry run: as if copied
      step(36, [&] { m.bind(n.xml_from_1_file, join(m, n.xml_from_1_dir, n.xml_name)); });
      step(37, [&] { m.bind(n.xml_to_file, join(m, n.xml_to_dir, n.xml_name)); });
      bool in_both = false;
      step(39, [&] { in_both = in_second.holds_entry(m); });
      if (in_both) {
        merge_annotation();
      } else {
        step(54, [&] {
          notes.before_copy(m, n.xml_from_1_file, 1);
          copy_annotation(n.xml_from_1_file, n.tree_from_1);
        });
        step(55, [&] { print_entry_line(Handling::kCopiedFromFirst, n.copied_line); });
      }
    });
  }

  // Statement lines 40 to 50: the first input's document with every
  // `object` child of the second input's root appended, written to
  // xml_to_file.
  void merge_annotation() {
    step(40, [&] { m.bind(n.xml_from_2_file, join(m, n.xml_from_2_dir, n.xml_name)); });
    bool first = step(41, [&] {
      notes.before_merge(m);
      m.bind(n.tree_from_1, parse_file(n.xml_from_1_file));
    });
    if (first)
      step(42, [&] { m.bind(n.root_from_1, root_of(m, m.global(n.tree_from_1))); });
    bool second = step(43, [&] { m.bind(n.tree_from_2, parse_file(n.xml_from_2_file)); });
    if (second) {
      step(44, [&] { m.bind(n.root_from_2, root_of(m, m.global(n.tree_from_2))); });
      second = step(47, [&] { m.bind(n.objs, objects_of(m, m.global(n.tree_from_2))); });
    }
    if (first && second)
      first = step(48, [&] {
        notes.before_append(m);
        std::vector<DroppedObject> dropped;
        append_objects(m, m.global(n.root_from_1), m.global(n.objs), &dropped);
        if (!m.options.drop_repeats) return;
        if (m.options.observer) m.options.observer->dropped(m, dropped);
        notes.dropped(m, dropped);
      });
    step(49, [&] {
      Precheck before([&] {
        writes.refuse_write_onto_input(m, n.xml_to_file);
        refuse_named_pipe(n.xml_to_file);
      });
      // Without the second's objects the first document alone is what the
      // writer is given.
      effects.write(m, first ? &n.tree_from_1 : nullptr, n.xml_to_file, before);
    });
    step(50, [&] { print_entry_line(Handling::kMerged, n.merged_line); });
  }

  // Statement lines 57 to 69: every entry that only the second input
  // lists, annotation first, then its image.
  bool second_pass() {
    Membership in_first(n.from_1_xmls);
    return walk(57, n.from_2_xmls, [&](const Ref& element) {
      step(57, [&] { m.bind(n.xml_name, element); });
      bool in_both = false;
      step(58, [&] { in_both = in_first.holds_entry(m); });
      if (in_both) return;
      step(60, [&] { m.bind(n.xml_from_2_file, join(m, n.xml_from_2_dir, n.xml_name)); });
      step(61, [&] { m.bind(n.xml_to_file, join(m, n.xml_to_dir, n.xml_name)); });
      step(62, [&] {
        notes.before_copy(m, n.xml_from_2_file, 2);
        copy_annotation(n.xml_from_2_file, n.tree_from_2);
      });
      step(65, [&] { split_entry_name(m); });
      step(66, [&] { m.bind(n.jpg_from_file, image_path(m, n.jpg_from_2_dir)); });
      step(67, [&] { m.bind(n.jpg_to_file, image_path(m, n.jpg_to_dir)); });
      step(68, [&] { copy_file(n.jpg_from_file, n.jpg_to_file, true); });
      step(69, [&] { print_entry_line(Handling::kCopiedFromSecond, n.copied_line); });
    });
  }

  // Statement lines 71 to 100, after the last entry (--splits): the inputs'
  // ImageSets/Main lists read, merged over the annotations the run wrote,
  // and written into the output's ImageSets/Main, each write through the
  // refusals of every other.
  void split_lists() {
    auto lists_directory = [&](const Ref& root) {
      return os_path(m, n.join).call({m.global(root), n.ImageSets, n.Main});
    };
    if (!step(71, [&] { m.bind(n.lists_from_1_dir, lists_directory(n.from_1_dir)); }) ||
        !step(72, [&] { m.bind(n.lists_from_2_dir, lists_directory(n.from_2_dir)); }) ||
        !step(73, [&] { m.bind(n.lists_to_dir, lists_directory(n.to_dir)); }))
      return;
    splits::SideLists first = read_input_lists(75, 76, 77, 78, 79, n.lists_from_1_dir, n.from_1_lists);
    splits::SideLists second = read_input_lists(81, 82, 83, 84, 85, n.lists_from_2_dir, n.from_2_lists);
    std::vector<std::string> ids;
    if (!step(87, [&] {
          ids = splits::written_ids(entries_written());
          std::vector<Ref> values;
          for (const std::string& id : ids) values.push_back(host_string(id));
          m.bind(n.to_names, host_list(values));
        }))
      return;
    splits::MergedLists merged = splits::merge_lists(first, second, ids);
    notes.lists_merged(m, first, second, merged);
    splits::ObjectsById objects;
    if (!merged.per_class_splits.empty()) read_output_classes(objects);
    // Before anything is created: the directory must not come into being
    // in an input either.
    step(94, [&] {
      refuse_lists_directory_inside_inputs(m);
      writes.guard_list_directories(m);
    });
    make_directory_if_missing(95, 96, n.lists_to_dir);
    if (!step(97, [&] {
          splits::ListClash clash;
          auto files = splits::output_lists(merged, objects, &clash);
          if (!files) {
            PyErr_Format(PyExc_ValueError, "split list %s would be both %s and %s",
                         shown(host_string(clash.file)).c_str(), clash.first.c_str(),
                         clash.second.c_str());
            throw HostError();
          }
          std::vector<Ref> lists;
          for (const auto& [name, text] : *files)
            lists.push_back(check(PyTuple_Pack(2, host_string(name).get(), binary_string(text).get())));
          m.bind(n.to_lists, host_list(lists));
        }))
      return;
    walk(98, n.to_lists, [&](const Ref& element) {
      step(98, [&] {
        auto [name, text] = unpack_pair(element);
        m.bind(n.list_name, name);
        m.bind(n.list_text, text);
      });
      step(99, [&] { m.bind(n.list_to_file, join(m, n.lists_to_dir, n.list_name)); });
      bool written = step(100, [&] {
        Precheck before([&] {
          writes.refuse_write_onto_input(m, n.list_to_file);
          writes.refuse_own_file(m, n.list_to_file, m.options.report_file);
          refuse_named_pipe(n.list_to_file);
        });
        effects.write_file(m, n.list_to_file, n.list_text, before);
      });
      if (written && m.options.observer) m.options.observer->list_written(m);
    });
  }

  // One input's lists: the `.txt` files of its ImageSets/Main bound as
  // <directory>, each read whole; no such directory is an input without
  // lists.
  splits::SideLists read_input_lists(int listing_line, int step_line, int join_line, int test_line,
                                     int read_line, const Ref& directory, const Ref& listing) {
    std::vector<splits::ListFile> files;
    if (!step(listing_line, [&] {
          m.bind(listing, effects.is_directory(m, directory) ? effects.list(m, directory)
                                                              : host_list({}));
        }))
      return {};
    walk(step_line, listing, [&](const Ref& element) {
      step(step_line, [&] { m.bind(n.list_name, element); });
      step(join_line, [&] { m.bind(n.list_file, join(m, directory, n.list_name)); });
      bool is_list = false;
      step(test_line, [&] {
        is_list = string_bytes(element).ends_with(".txt") && effects.is_file(m, n.list_file);
      });
      if (!is_list) return;
      step(read_line, [&] {
        m.bind(n.list_text, effects.read_file(m, n.list_file));
        files.push_back({string_bytes(element), string_bytes(m.global(n.list_text))});
      });
    });
    return splits::read_side(files);
  }

  // The names of the entries the run wrote: the first listing's, then the
  // second's that the first lacks.
  std::vector<std::string> entries_written() {
    std::vector<std::string> names;
    Ref in_first = hashed_index(m.global(n.from_1_xmls));
    for (const Ref* listing : {&n.from_1_xmls, &n.from_2_xmls}) {
      Ref iterator = check(PyObject_GetIter(m.global(*listing).get()));
      while (Ref entry = Ref::steal(PyIter_Next(iterator.get())))
        if (listing == &n.from_1_xmls || !contains(in_first, entry))
          names.push_back(string_bytes(entry));
      if (PyErr_Occurred()) throw HostError();
    }
    return names;
  }

  // Statement lines 88 to 92: the classes of the objects of every
  // annotation the run wrote, read from the output's own documents: each
  // parsed, unless the world knows for certain what its parse would give.
  // The last name is always parsed, so that tree_to, objs_to and classes
  // end bound as the parses leave them.
  void read_output_classes(splits::ObjectsById& objects) {
    Ref names = m.global(n.to_names);
    Py_ssize_t count = PyList_CheckExact(names.get()) ? PyList_GET_SIZE(names.get()) : 0;
    Py_ssize_t visited = 0;
    walk(88, n.to_names, [&](const Ref& element) {
      bool last = ++visited >= count;
      step(88, [&] { m.bind(n.name, element); });
      step(89, [&] {
        m.bind(n.xml_to_file,
               join_with(m, n.xml_to_dir, [&] { return concat(m.global(n.name), n.xml_suffix); }));
      });
      std::optional<std::vector<splits::ObjectClass>> known;
      if (!step(90, [&] {
            if (!last && effects.written_classes(m, n.xml_to_file, &known.emplace())) return;
            known.reset();
            Precheck before([&] { refuse_named_pipe(n.xml_to_file); });
            m.bind(n.tree_to, effects.parse_written(m, n.xml_to_file, before));
          }) ||
          !step(91, [&] {
            if (!known) m.bind(n.objs_to, objects_of(m, m.global(n.tree_to)));
          }))
        return;
      step(92, [&] {
        if (known) {
          objects.set(string_bytes(element), std::move(*known));
          return;
        }
        std::vector<splits::ObjectClass> found;
        std::vector<Ref> classes;
        Ref iterator = check(PyObject_GetIter(m.global(n.objs_to).get()));
        while (Ref object = Ref::steal(PyIter_Next(iterator.get()))) {
          Ref name = object.attr(n.findtext).call({n.name, n.no_text});
          Ref difficult = object.attr(n.findtext).call({n.difficult, n.no_text});
          found.push_back(splits::object_class(text_bytes(name), text_bytes(difficult)));
          classes.push_back(check(PyTuple_Pack(2, name.get(), difficult.get())));
        }
        if (PyErr_Occurred()) throw HostError();
        m.bind(n.classes, host_list(classes));
        objects.set(string_bytes(element), std::move(found));
      });
    });
  }

  Module& m;
  const Names& n;
  Effects& effects;
  GoingOn* going_on;  // none: the first failure ends the body
  BodyNotes& notes;
  // The refusals of writes into the inputs and over the run's own images:
  // they only read, so both worlds ask them alike.
  WriteGuard writes;
};

}  // namespace

Ref image_path(const Module& m, const Ref& directory) {
  const Names& n = m.names;
  return join_with(m, directory, [&] { return concat(m.global(n.name), n.jpg_suffix); });
}

Ref root_of(const Module& m, const Ref& tree) { return tree.attr(m.names.getroot).call({}); }

Ref objects_of(const Module& m, const Ref& tree) {
  return tree.attr(m.names.findall).call({m.names.object});
}

void append_objects(const Module& m, const Ref& root, const Ref& objects,
                    std::vector<DroppedObject>* dropped) {
  if (Renaming* renaming = m.options.renaming) {
    // Counted only for the body's own append, not a document made again.
    renaming->rename_root(m, root, dropped != nullptr);
    renaming->rename_objects(m, objects, dropped != nullptr);
  }
  Ref extend = root.attr(m.names.extend);
  if (!m.options.drop_repeats) {
    extend.call({objects});
    return;
  }
  std::vector<DroppedObject> left_out;
  extend.call({kept_objects(m, root, objects, dropped ? dropped : &left_out)});
}

Ref merged_document(const Module& m, Ref first, const Ref& second) {
  append_objects(m, root_of(m, first), objects_of(m, second));
  return first;
}

void run_module_body(Module& m, Effects& effects) { Body(m, effects, nullptr, no_notes).run(); }

void run_module_body(Module& m, Effects& effects, GoingOn& going_on, BodyNotes& notes) {
  Body(m, effects, &going_on, notes).run();
}

}  // namespace corvane
