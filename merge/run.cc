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

#include "host/ops.h"
#include "merge/guard.h"
#include "native/native.h"
#include "splits/lists.h"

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
  print_line(line_template.attr(m.names.format).call({m.global(m.names.xml_name)}));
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

// Refuses an output directory that is one of the input directories: the
// passes would write the output over that input's own files.
void refuse_output_on_input(Module& m, const Ref& output, const Ref& input) {
  const Names& n = m.names;
  Ref input_dir = m.global(input);
  if (!truth(os_path(m, n.exists).call({input_dir}))) return;  // listed later
  Ref output_dir = m.global(output);
  if (!truth(os_path(m, n.samefile).call({output_dir, input_dir}))) return;
  Ref shown_output = check(PyObject_Repr(output_dir.get()));
  Ref shown_input = check(PyObject_Repr(input_dir.get()));
  PyErr_Format(PyExc_ValueError, "output directory %s is input directory %s",
               PyString_AsString(shown_output.get()),
               PyString_AsString(shown_input.get()));
  throw HostError();
}

// A byte string without NUL, which the system's calls take as it stands;
// nullptr for any other path.
const char* plain_path(const Ref& path) {
  PyObject* p = path.get();
  if (!PyString_CheckExact(p) ||
      std::strlen(PyString_AS_STRING(p)) != static_cast<size_t>(PyString_GET_SIZE(p)))
    return nullptr;
  return PyString_AS_STRING(p);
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
  if (const char* plain = plain_path(path)) {
    // What os.stat would tell of a plain byte string, without its result
    // object.
    struct stat status;
    if (stat(plain, &status) != 0) return;
    mode = status.st_mode;
  } else {
    Ref status = Ref::steal(PyObject_CallFunctionObjArgs(
        m.global(n.os).attr(n.stat).get(), path.get(), nullptr));
    if (!status) {
      if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) throw HostError();
      PyErr_Clear();
      return;
    }
    mode = PyInt_AsLong(status.attr(n.st_mode).get());
    if (mode == -1 && PyErr_Occurred()) throw HostError();
  }
  if (!S_ISFIFO(mode)) return;
  Ref arguments = check(PyTuple_Pack(1, path.get()));
  Ref message = check(PyString_Format(n.named_pipe_message.get(), arguments.get()));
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

// --- the split lists ---------------------------------------------------------

// os.path.join(<root>, "ImageSets", "Main").
Ref lists_directory(const Module& m, const Ref& root) {
  const Names& n = m.names;
  return os_path(m, n.join).call({m.global(root), n.ImageSets, n.Main});
}

// open(<path>, "rb").read(), closed after.
Ref read_file(const Module& m, const Ref& path_name) {
  const Names& n = m.names;
  Ref file = m.global(n.open).call({m.global(path_name), n.read_binary});
  Ref text = file.attr(n.read).call({});
  file.attr(n.close).call({});
  return text;
}

// open(<path>, "wb").write(<text>), closed after.
void write_file(const Module& m, const Ref& path_name, const Ref& text_name) {
  const Names& n = m.names;
  Ref file = m.global(n.open).call({m.global(path_name), n.write_binary});
  file.attr(n.write).call({m.global(text_name)});
  file.attr(n.close).call({});
}

// Statement lines first_line to first_line + 5: the `.txt` files of the
// input's ImageSets/Main bound as <directory>, each read whole.  No such
// directory is an input without lists.
splits::SideLists read_lists(Module& m, int first_line, const Ref& directory, const Ref& listing) {
  const Names& n = m.names;
  std::vector<splits::ListFile> files;
  m.at(first_line);
  bool present = truth(os_path(m, n.isdir).call({m.global(directory)}));
  m.at(first_line + 1);
  m.bind(listing, present ? list_directory(m, directory) : host_list({}));
  walk(m, first_line + 2, listing, [&](Ref element) {
    m.at(first_line + 2); m.bind(n.list_name, element);
    std::string name = string_bytes(element);
    if (!name.ends_with(".txt")) return;
    m.at(first_line + 3); m.bind(n.list_file, join(m, directory, n.list_name));
    m.at(first_line + 4); if (!truth(os_path(m, n.isfile).call({m.global(n.list_file)}))) return;
    m.at(first_line + 5); m.bind(n.list_text, read_file(m, n.list_file));
    files.push_back({name, string_bytes(m.global(n.list_text))});
  });
  return splits::read_side(files);
}

// The names of the entries the run wrote: the first listing's, then the
// second's that the first lacks.
std::vector<std::string> entries_written(const Module& m) {
  const Names& n = m.names;
  std::vector<std::string> names;
  Ref in_first = hashed_index(m.global(n.from_1_xmls));
  for (const Ref* listing : {&n.from_1_xmls, &n.from_2_xmls}) {
    Ref iterator = check(PyObject_GetIter(m.global(*listing).get()));
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get())))
      if (listing == &n.from_1_xmls || !contains(in_first, entry)) names.push_back(string_bytes(entry));
    if (PyErr_Occurred()) throw HostError();
  }
  return names;
}

// <element>.find(<tag>).text, or "" when there is no such child or no text.
std::string child_text(const Module& m, const Ref& element, const Ref& tag) {
  Ref child = element.attr(m.names.find).call({tag});
  if (child.get() == Py_None) return "";
  Ref text = child.attr(m.names.text);
  return text.get() == Py_None ? "" : text_bytes(text);
}

// Statement lines 89 to 92: the classes of the objects of every annotation
// the run wrote, from the output's own documents.
std::map<std::string, std::vector<splits::ObjectClass>> read_output_classes(Module& m) {
  const Names& n = m.names;
  std::map<std::string, std::vector<splits::ObjectClass>> objects;
  walk(m, 89, n.to_names, [&](Ref element) {
    m.at(89); m.bind(n.name, element);
    m.at(90); m.bind(n.xml_to_file, call_join(os_path(m, n.join), m.global(n.xml_to_dir),
                                              concat(m.global(n.name), n.xml_suffix)));
    m.at(91); m.bind(n.tree_to, parse_file(m, n.xml_to_file));
    m.at(92); m.bind(n.objs_to, m.global(n.tree_to).attr(n.findall).call({n.object}));
    std::vector<splits::ObjectClass>& found = objects[string_bytes(m.global(n.name))];
    Ref iterator = check(PyObject_GetIter(m.global(n.objs_to).get()));
    while (Ref object = Ref::steal(PyIter_Next(iterator.get())))
      found.push_back(splits::object_class(child_text(m, object, n.name),
                                           child_text(m, object, n.difficult)));
    if (PyErr_Occurred()) throw HostError();
  });
  return objects;
}

// Statement lines 71 to 100, after the last entry: the inputs' split lists
// read, merged over what the run wrote, and written into the output's
// ImageSets/Main, each through the refusals of every other write.
void split_lists(Module& m, WriteGuard& writes) {
  const Names& n = m.names;
  m.at(71); m.bind(n.lists_from_1_dir, lists_directory(m, n.from_1_dir));
  m.at(72); m.bind(n.lists_from_2_dir, lists_directory(m, n.from_2_dir));
  m.at(73); m.bind(n.lists_to_dir, lists_directory(m, n.to_dir));
  splits::SideLists first = read_lists(m, 75, n.lists_from_1_dir, n.from_1_lists);
  splits::SideLists second = read_lists(m, 82, n.lists_from_2_dir, n.from_2_lists);
  m.at(88);
  std::vector<std::string> ids = splits::written_ids(entries_written(m));
  std::vector<Ref> id_values;
  for (const std::string& id : ids) id_values.push_back(host_string(id));
  m.bind(n.to_names, host_list(id_values));
  splits::MergedLists merged = splits::merge_lists(first, second, ids);
  std::map<std::string, std::vector<splits::ObjectClass>> objects;
  if (!merged.per_class_splits.empty()) objects = read_output_classes(m);
  make_directory_if_missing(m, 94, 95, n.lists_to_dir);
  m.at(96);
  for (const Ref* input : {&n.lists_from_1_dir, &n.lists_from_2_dir})
    refuse_output_on_input(m, n.lists_to_dir, *input);
  writes.guard_list_directories(m);
  m.at(97);
  std::map<std::string, std::string> lists = splits::output_lists(merged, objects);
  std::vector<Ref> list_names;
  for (const auto& [name, text] : lists) list_names.push_back(host_string(name));
  m.bind(n.to_lists, host_list(list_names));
  walk(m, 98, n.to_lists, [&](Ref element) {
    m.at(98);  m.bind(n.list_name, element);
    m.at(99);  m.bind(n.list_to_file, join(m, n.lists_to_dir, n.list_name));
               m.bind(n.list_text, host_string(lists.at(string_bytes(element))));
    m.at(100); writes.refuse_write_onto_input(m, n.list_to_file);
               refuse_named_pipe(m, n.list_to_file);
               write_file(m, n.list_to_file, n.list_text);
  });
}

}  // namespace

RunOptions& run_options() {
  static RunOptions options;
  return options;
}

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
  m.at(25);
  for (const Ref* output : {&n.jpg_to_dir, &n.xml_to_dir})
    for (const Ref* input : {&n.jpg_from_1_dir, &n.xml_from_1_dir,
                             &n.jpg_from_2_dir, &n.xml_from_2_dir})
      refuse_output_on_input(m, *output, *input);
  m.at(26); m.bind(n.from_1_xmls, list_directory(m, n.xml_from_1_dir));
  m.at(27); m.bind(n.from_2_xmls, list_directory(m, n.xml_from_2_dir));
  WriteGuard writes;
  first_pass(m, writes);
  second_pass(m, writes);
  if (run_options().split_lists) split_lists(m, writes);
}

}  // namespace corvane
