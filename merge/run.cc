// The merge run: the module body from statement line 7 to line 69.
//
// Each step starts with `m.at(N)`, its statement line, and then does exactly
// one thing through the interpreter: every value is bound as a module
// attribute and read back by name where it is used, so the module holds the
// run's state whether it completes or not.  Nothing here catches a failure;
// the first one ends the run at the line of the step that raised it.
#include "merge/run.h"

#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "host/ops.h"
#include "host/strings.h"
#include "merge/guard.h"
#include "native/native.h"

namespace corvane {
namespace {

// A native equivalent has done the operation: a signal that arrived
// meanwhile stops the run here, at the step's line, as it would have inside
// the interpreter's operation.
void after_native() { check_status(PyErr_CheckSignals()); }

// os.path.<operation>, resolved afresh at each use.
Ref os_path(const Module& m, const Ref& operation) {
  return m.global(m.names.os).attr(m.names.path).attr(operation);
}

// sys.argv[index].
Ref argument(const Module& m, Py_ssize_t index) {
  return item(m.global(m.names.sys).attr(m.names.argv), index);
}

// The resolved os.path.join called with two parts.
Ref call_join(const Ref& join, const Ref& directory, const Ref& entry) {
  if (Ref path = native::join(join.get(), directory.get(), entry.get())) {
    after_native();
    return path;
  }
  return join.call({directory, entry});
}

// os.path.join(<directory>, <entry>), both read back by name.
Ref join(const Module& m, const Ref& directory, const Ref& entry) {
  Ref join = os_path(m, m.names.join);
  Ref directory_path = m.global(directory);
  Ref entry_name = m.global(entry);
  return call_join(join, directory_path, entry_name);
}

// os.path.join(<directory>, "Annotations" or "JPEGImages").
Ref join_subdirectory(const Module& m, const Ref& directory, const Ref& subdirectory) {
  Ref join = os_path(m, m.names.join);
  Ref directory_path = m.global(directory);
  return call_join(join, directory_path, subdirectory);
}

// os.listdir(<directory>).
Ref list_directory(const Module& m, const Ref& directory) {
  return m.global(m.names.os).attr(m.names.listdir).call({m.global(directory)});
}

// os.path.join(<directory>, name + ".jpg").
Ref image_path(const Module& m, const Ref& directory) {
  const Names& n = m.names;
  Ref join = os_path(m, n.join);
  Ref directory_path = m.global(directory);
  Ref image_name = concat(m.global(n.name), n.jpg_suffix);
  return call_join(join, directory_path, image_name);
}

// shutil.copy(<source>, <destination>).
void copy_file(const Module& m, const Ref& source, const Ref& destination) {
  Ref copy = m.global(m.names.shutil).attr(m.names.copy);
  Ref from = m.global(source);
  Ref to = m.global(destination);
  if (native::copy(copy.get(), from.get(), to.get())) return after_native();
  copy.call({from, to});
}

// ET.parse(<path>).
Ref parse_file(const Module& m, const Ref& path_name) {
  Ref parse = m.global(m.names.ET).attr(m.names.parse);
  Ref path = m.global(path_name);
  if (Ref tree = native::parse(parse.get(), path.get())) {
    after_native();
    return tree;
  }
  return parse.call({path});
}

// <tree>.write(<path>).
void write_tree(const Module& m, const Ref& tree_name, const Ref& path_name) {
  Ref write = m.global(tree_name).attr(m.names.write);
  Ref path = m.global(path_name);
  if (native::write(write.get(), path.get())) return after_native();
  write.call({path});
}

// print(<template>.format(xml_name)).
void print_entry_line(const Module& m, const Ref& line_template) {
  Ref print = print_function(m);
  print_line(print, line_template.attr(m.names.format).call({m.global(m.names.xml_name)}));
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

// Creates <directory> with its missing parents unless it exists.
void make_directory_if_missing(Module& m, int test_line, int create_line,
                               const Ref& directory) {
  const Names& n = m.names;
  m.at(test_line);
  if (truth(os_path(m, n.exists).call({m.global(directory)}))) return;
  m.at(create_line);
  m.global(n.os).attr(n.makedirs).call({m.global(directory)});
}

// Refuses to parse or write a named pipe: opening one waits for the other
// end, with no end when there is none.  The refusal is the one shutil.copy makes for the
// copies, with its exception and text.  A path that cannot be examined
// (OSError) is left to the parse, which reports it as it would any
// unreadable file.
void refuse_named_pipe(const Module& m, const Ref& path_name) {
  const Names& n = m.names;
  Ref path = m.global(path_name);
  long mode;
  if (std::optional<SystemPath> plain = SystemPath::of(path.get())) {
    // What os.stat would tell of a plain path, without its result object.
    struct stat status;
    if (stat(plain->c_str(), &status) != 0) return;
    mode = status.st_mode;
  } else {
    Ref status = Ref::steal(PyObject_CallFunctionObjArgs(
        m.global(n.os).attr(n.stat).get(), path.get(), nullptr));
    if (!status) {
      if (!PyErr_ExceptionMatches(system_error_class())) throw HostError();
      PyErr_Clear();
      return;
    }
    mode = long_value(status.attr(n.st_mode));
  }
  if (!S_ISFIFO(mode)) return;
  Ref arguments = check(PyTuple_Pack(1, path.get()));
  Ref message = str_percent(n.named_pipe_message, arguments);
  PyErr_SetObject(m.global(n.shutil).attr(n.SpecialFileError).get(), message.get());
  throw HostError();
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

// Visits each element of the listing bound as <listing>, read once, by
// position when it is a list or tuple, else through the iteration protocol.
// Fetching and stepping report <line>.
template <class Visit>
void walk(Module& m, int line, const Ref& listing_name, Visit visit) {
  m.at(line);
  Ref listing = m.global(listing_name);
  PyObject* l = listing.get();
  if (PyList_CheckExact(l) || PyTuple_CheckExact(l)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(l); ++i)
      visit(Ref::borrow(PySequence_Fast_GET_ITEM(l, i)));
    return;
  }
  Ref iterator = check(PyObject_GetIter(l));
  for (;;) {
    m.at(line);
    Ref element = Ref::steal(PyIter_Next(iterator.get()));
    if (!element) break;
    visit(std::move(element));
  }
  if (PyErr_Occurred()) throw HostError();
}

// Statement lines 40 to 50: the first input's document with every `object`
// child of the second input's root appended, written to xml_to_file.
void merge_annotation(Module& m, WriteGuard& writes) {
  const Names& n = m.names;
  m.at(40); m.bind(n.xml_from_2_file, join(m, n.xml_from_2_dir, n.xml_name));
  m.at(41); refuse_named_pipe(m, n.xml_from_1_file);
            m.bind(n.tree_from_1, parse_file(m, n.xml_from_1_file));
  m.at(42); m.bind(n.root_from_1, m.global(n.tree_from_1).attr(n.getroot).call({}));
  m.at(43); refuse_named_pipe(m, n.xml_from_2_file);
            m.bind(n.tree_from_2, parse_file(m, n.xml_from_2_file));
  m.at(44); m.bind(n.root_from_2, m.global(n.tree_from_2).attr(n.getroot).call({}));
  m.at(47); m.bind(n.objs, m.global(n.tree_from_2).attr(n.findall).call({n.object}));
  m.at(48); m.global(n.root_from_1).attr(n.extend).call({m.global(n.objs)});
  m.at(49); writes.refuse_write_onto_input(m, n.xml_to_file);
            refuse_named_pipe(m, n.xml_to_file);
            write_tree(m, n.tree_from_1, n.xml_to_file);
  m.at(50); print_entry_line(m, n.merged_line);
}

// Statement lines 29 to 55: every entry of the first input, image first,
// then its annotation merged (when the second input lists the name) or
// copied.
void first_pass(Module& m, WriteGuard& writes) {
  const Names& n = m.names;
  Membership in_second(n.from_2_xmls);
  walk(m, 29, n.from_1_xmls, [&](Ref element) {
    m.at(29); m.bind(n.xml_name, element);
    m.at(31); split_entry_name(m);
    m.at(32); m.bind(n.jpg_from_file, image_path(m, n.jpg_from_1_dir));
    m.at(33); m.bind(n.jpg_to_file, image_path(m, n.jpg_to_dir));
    m.at(34); writes.refuse_copy_onto_input(m, n.jpg_from_file, n.jpg_to_file);
              copy_file(m, n.jpg_from_file, n.jpg_to_file);
              writes.note_first_pass_image(m);
    m.at(36); m.bind(n.xml_from_1_file, join(m, n.xml_from_1_dir, n.xml_name));
    m.at(37); m.bind(n.xml_to_file, join(m, n.xml_to_dir, n.xml_name));
    m.at(39);
    if (in_second.holds_entry(m)) {
      merge_annotation(m, writes);
    } else {
      m.at(54); writes.refuse_copy_onto_input(m, n.xml_from_1_file, n.xml_to_file);
                copy_file(m, n.xml_from_1_file, n.xml_to_file);
      m.at(55); print_entry_line(m, n.copied_line);
    }
  });
}

// Statement lines 57 to 69: every entry that only the second input lists,
// annotation first, then its image.
void second_pass(Module& m, WriteGuard& writes) {
  const Names& n = m.names;
  Membership in_first(n.from_1_xmls);
  walk(m, 57, n.from_2_xmls, [&](Ref element) {
    m.at(57); m.bind(n.xml_name, element);
    m.at(58); if (in_first.holds_entry(m)) return;
    m.at(60); m.bind(n.xml_from_2_file, join(m, n.xml_from_2_dir, n.xml_name));
    m.at(61); m.bind(n.xml_to_file, join(m, n.xml_to_dir, n.xml_name));
    m.at(62); writes.refuse_copy_onto_input(m, n.xml_from_2_file, n.xml_to_file);
              copy_file(m, n.xml_from_2_file, n.xml_to_file);
    m.at(65); split_entry_name(m);
    m.at(66); m.bind(n.jpg_from_file, image_path(m, n.jpg_from_2_dir));
    m.at(67); m.bind(n.jpg_to_file, image_path(m, n.jpg_to_dir));
    m.at(68); writes.refuse_copy_onto_input(m, n.jpg_from_file, n.jpg_to_file);
              writes.refuse_image_written_earlier(m);
              copy_file(m, n.jpg_from_file, n.jpg_to_file);
    m.at(69); print_entry_line(m, n.copied_line);
  });
}

}  // namespace

void run_merge(Module& m) {
  const Names& n = m.names;
  m.at(7);  m.bind(n.from_1_dir, argument(m, 1));
  m.at(8);  m.bind(n.from_2_dir, argument(m, 2));
  m.at(9);  m.bind(n.to_dir, argument(m, 3));
  m.at(11); refuse_output_inside_input(m);
  make_directory_if_missing(m, 11, 12, n.to_dir);
  m.at(14); m.bind(n.jpg_from_1_dir, join_subdirectory(m, n.from_1_dir, n.JPEGImages));
  m.at(15); m.bind(n.xml_from_1_dir, join_subdirectory(m, n.from_1_dir, n.Annotations));
  m.at(16); m.bind(n.jpg_from_2_dir, join_subdirectory(m, n.from_2_dir, n.JPEGImages));
  m.at(17); m.bind(n.xml_from_2_dir, join_subdirectory(m, n.from_2_dir, n.Annotations));
  m.at(18); m.bind(n.jpg_to_dir, join_subdirectory(m, n.to_dir, n.JPEGImages));
  m.at(19); m.bind(n.xml_to_dir, join_subdirectory(m, n.to_dir, n.Annotations));
  make_directory_if_missing(m, 21, 22, n.jpg_to_dir);
  make_directory_if_missing(m, 23, 24, n.xml_to_dir);
  m.at(25); refuse_output_directories_inside_inputs(m);
  m.at(26); m.bind(n.from_1_xmls, list_directory(m, n.xml_from_1_dir));
  m.at(27); m.bind(n.from_2_xmls, list_directory(m, n.xml_from_2_dir));
  WriteGuard writes;
  first_pass(m, writes);
  second_pass(m, writes);
}

}  // namespace corvane
