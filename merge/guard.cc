// Refusals before the run's writes.  The common case must stay cheap: a
// write whose destination is missing, or is an ordinary file of one link,
// cannot reach an input's file, and one lstat of the destination tells so.
// Everything past that question goes through the interpreter's os and
// os.path, resolved afresh like every other operation of the run, so that
// "the same file" means what os.path.samefile means.
#include "merge/guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "host/ops.h"
#include "merge/file_place.h"
#include "host/plain_path.h"
#include "host/strings.h"
#include "merge/effects.h"

namespace corvane {
namespace {

// The interpreter's own os.path.join, as everything past the first question.
Ref join(const Module& m, const Ref& directory, const Ref& entry) {
  return os_path(m, m.names.join).call({directory, entry});
}

// <function>(argument), or an empty Ref when it raised an EnvironmentError
// (cleared): a path that cannot be examined or listed.
Ref call_unless_environment_error(const Ref& function, const Ref& argument) {
  try {
    return function.call({argument});
  } catch (const HostError&) {
    if (!PyErr_ExceptionMatches(system_error_class())) throw;
    PyErr_Clear();
    return Ref();
  }
}

struct Status {
  FileId id;
  bool directory;
};

// os.stat(<path>): what the path names after symbolic links, or nothing
// when it cannot be examined (missing, a dangling link, no permission).
std::optional<Status> status_of(const Module& m, const Ref& path) {
  const Names& n = m.names;
  Ref status = call_unless_environment_error(m.global(n.os).attr(n.stat), path);
  if (!status) return std::nullopt;
  long mode = long_value(status.attr(n.st_mode));
  return Status{{integer_bits(status.attr(n.st_dev)), integer_bits(status.attr(n.st_ino))},
                S_ISDIR(mode)};
}

std::optional<FileId> file_id(const Module& m, const Ref& path) {
  std::optional<Status> status = status_of(m, path);
  if (!status) return std::nullopt;
  return status->id;
}

[[noreturn]] void refuse(const char* format, const Ref& first, const Ref& second) {
  PyErr_Format(PyExc_ValueError, format, shown(first).c_str(), shown(second).c_str());
  throw HostError();
}

// What the one status call of a destination says.
struct Destination {
  enum { kNoInputFile, kOrdinaryFile, kAskTheInterpreter } kind;
  FileId id;  // of a kOrdinaryFile
};

// lstat(<path>): missing, or an ordinary file of one link that is neither
// of `streams`, is no input file; an ordinary file of several links may be
// one, and is known by its identity already.  A link, a directory or any
// other kind, and a path that is not a plain byte string, are left to the
// interpreter to judge.
Destination destination_status(const Ref& path, const std::optional<FileId> (&streams)[2]) {
  const char* p = plain_path(path.get());
  if (!p) return {Destination::kAskTheInterpreter, {}};
  struct stat status;
  if (lstat(p, &status) != 0) return {Destination::kNoInputFile, {}};
  if (!S_ISREG(status.st_mode)) return {Destination::kAskTheInterpreter, {}};
  FileId id{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
  if (status.st_nlink <= 1 && streams[0] != id && streams[1] != id)
    return {Destination::kNoInputFile, {}};
  return {Destination::kOrdinaryFile, id};
}

}  // namespace

namespace {

// An input root or directory as the output root is compared with it: by
// identity when it exists, else by its real path, so that a directory the
// creation would make in its place counts as it.
struct InputPlace {
  Ref path;
  Ref real_path;
  std::optional<FileId> id;

  bool is(const Ref& level, const std::optional<FileId>& level_id) const {
    return id ? level_id == id : equals(level, real_path);
  }
};

InputPlace input_place(const Module& m, Ref path) {
  Ref real_path = os_path(m, m.names.realpath).call({path});
  std::optional<FileId> id = file_id(m, path);
  return {std::move(path), std::move(real_path), id};
}

// Walks <output> up from its real path, which keeps a missing tail as
// written, so that its levels are the output directory and the ancestors
// its creation would start from, to the root: refuses at the first level
// that is one of `roots` (only the output directory itself can be) or one
// of `directories`.
void refuse_output_at_or_under(const Module& m, const Ref& output,
                               const std::vector<InputPlace>& roots,
                               const std::vector<InputPlace>& directories) {
  const Names& n = m.names;
  Ref level = os_path(m, n.realpath).call({output});
  for (bool at_output = true;; at_output = false) {
    std::optional<FileId> id = file_id(m, level);
    if (at_output)
      for (const InputPlace& root : roots)
        if (root.is(level, id)) refuse("output directory %s is input root %s", output, root.path);
    for (const InputPlace& directory : directories)
      if (directory.is(level, id))
        refuse(at_output ? "output directory %s is input directory %s"
                         : "output directory %s is inside input directory %s",
               output, directory.path);
    Ref parent = os_path(m, n.dirname).call({level});
    if (equals(parent, level)) return;
    level = std::move(parent);
  }
}

}  // namespace

void refuse_output_inside_input(const Module& m) {
  const Names& n = m.names;
  std::vector<InputPlace> roots, directories;
  for (const Ref* root_name : {&n.from_1_dir, &n.from_2_dir}) {
    Ref root = m.global(*root_name);
    for (const Ref* subdirectory : {&n.JPEGImages, &n.Annotations})
      directories.push_back(input_place(m, join(m, root, *subdirectory)));
    roots.push_back(input_place(m, std::move(root)));
  }
  refuse_output_at_or_under(m, m.global(n.to_dir), roots, directories);
}

void refuse_output_directories_inside_inputs(const Module& m) {
  const Names& n = m.names;
  std::vector<InputPlace> directories;
  for (const Ref* input : {&n.jpg_from_1_dir, &n.xml_from_1_dir, &n.jpg_from_2_dir,
                           &n.xml_from_2_dir})
    directories.push_back(input_place(m, m.global(*input)));
  for (const Ref* output : {&n.jpg_to_dir, &n.xml_to_dir})
    refuse_output_at_or_under(m, m.global(*output), {}, directories);
}

void refuse_lists_directory_inside_inputs(const Module& m) {
  const Names& n = m.names;
  std::vector<InputPlace> directories;
  for (const Ref* input : {&n.jpg_from_1_dir, &n.xml_from_1_dir, &n.jpg_from_2_dir,
                           &n.xml_from_2_dir, &n.lists_from_1_dir, &n.lists_from_2_dir})
    directories.push_back(input_place(m, m.global(*input)));
  refuse_output_at_or_under(m, m.global(n.lists_to_dir), {}, directories);
  // Nor anywhere else in an input, but in an output root made inside it.
  auto real = [&m](const Ref& name) {
    std::string path = path_bytes(os_path(m, m.names.realpath).call({m.global(name)}));
    return path == "/" ? path : path + "/";
  };
  std::string lists = real(n.lists_to_dir), output = real(n.to_dir);
  for (const Ref* root : {&n.from_1_dir, &n.from_2_dir}) {
    std::string input = real(*root);
    bool in_nested_output = output.size() > input.size() && output.starts_with(input) &&
                            lists.starts_with(output);
    if (lists.starts_with(input) && !in_nested_output)
      refuse("output directory %s is inside input root %s", m.global(n.lists_to_dir),
             m.global(*root));
  }
}

void WriteGuard::refuse_own_file(const Module& m, const Ref& file_name,
                                 const std::optional<std::string>& report) {
  const Names& n = m.names;
  // The fixed places as they are bound now; the files let through before
  // stay in it with where they landed.
  OwnFilePlaces& places = own_file_places_;
  places.input_roots = {path_bytes(m.global(n.from_1_dir)), path_bytes(m.global(n.from_2_dir))};
  places.output_root = path_bytes(m.global(n.to_dir));
  places.output_directories = {path_bytes(m.global(n.jpg_to_dir)),
                               path_bytes(m.global(n.xml_to_dir))};
  places.report = report;
  Ref file = m.global(file_name);
  std::string path = path_bytes(file);
  std::string lands_at;
  if (std::optional<PlaceRefusal> refused = refuse_file_place(path, places, &lands_at)) {
    std::string format = "output file %s " + refused->what;
    if (refused->place.empty()) {
      PyErr_Format(PyExc_ValueError, format.c_str(), shown(file).c_str());
      throw HostError();
    }
    refuse((format + " %s").c_str(), file, path_from_bytes(refused->place));
  }
  places.earlier_files.push_back({std::move(path), std::move(lands_at)});
}

void WriteGuard::refuse_copy_onto_input(const Module& m, const Ref& source_name,
                                        const Ref& destination_name) {
  const Names& n = m.names;
  Ref destination = m.global(destination_name);
  Destination status = destination_status(destination, streams());
  if (status.kind == Destination::kNoInputFile) return;
  Ref source = m.global(source_name);
  if (status.kind == Destination::kOrdinaryFile) {
    refuse_known_input_file(m, destination, status.id, &source);
    return;
  }
  // Into a directory, shutil.copy writes the file of the source's name.
  if (truth(os_path(m, n.isdir).call({destination})))
    destination = join(m, destination, os_path(m, n.basename).call({source}));
  refuse_input_file(m, destination, &source);
}

void WriteGuard::refuse_write_onto_input(const Module& m, const Ref& destination_name) {
  Ref destination = m.global(destination_name);
  Destination status = destination_status(destination, streams());
  if (status.kind == Destination::kNoInputFile) return;
  if (status.kind == Destination::kOrdinaryFile)
    refuse_known_input_file(m, destination, status.id, nullptr);
  else
    refuse_input_file(m, destination, nullptr);
}

void WriteGuard::refuse_input_file(const Module& m, const Ref& target, const Ref* own_source) {
  std::optional<Status> status = status_of(m, target);
  if (!status) {
    refuse_new_file_in_input(m, target);
    return;
  }
  if (status->directory) return;  // the write fails to open it
  refuse_known_input_file(m, target, status->id, own_source);
}

void WriteGuard::refuse_known_input_file(const Module& m, const Ref& target, const FileId& id,
                                         const Ref* own_source) {
  const char* const kStreams[] = {"output file %s is the standard output",
                                  "output file %s is the standard error"};
  for (int stream = 0; stream < 2; ++stream)
    if (streams()[stream] == id) {
      PyErr_Format(PyExc_ValueError, kStreams[stream], shown(target).c_str());
      throw HostError();
    }
  Ref input = input_file(m, id);
  if (!input) return;
  if (own_source && file_id(m, *own_source) == id) return;
  refuse("output file %s is input file %s", target, input);
}

// A link whose target is missing, or a directory destination without the
// source's name in it: the write would create a file, and where the link
// points that may be an input directory.
void WriteGuard::refuse_new_file_in_input(const Module& m, const Ref& target) {
  const Names& n = m.names;
  Ref created = os_path(m, n.realpath).call({target});
  std::optional<FileId> directory = file_id(m, os_path(m, n.dirname).call({created}));
  if (!directory) return;  // the write cannot create it
  if (!indexed_) index_inputs(m);
  for (std::uint32_t d = 0; d < directories_.size(); ++d)
    if (directory_ids_[d] == directory)
      refuse("output file %s would be created in input directory %s", target, directories_[d]);
}

Ref WriteGuard::input_file(const Module& m, const FileId& id) {
  if (!indexed_) index_inputs(m);
  auto found = std::lower_bound(
      input_files_.begin(), input_files_.end(), id,
      [](const IndexedFile& file, const FileId& wanted) { return file.id < wanted; });
  if (found == input_files_.end() || found->id != id) return Ref();
  // Its first name in that directory's listing, as the index met it.
  const Ref& directory = directories_[found->directory];
  Ref listing = m.global(m.names.os).attr(m.names.listdir).call({directory});
  Ref iterator = check(PyObject_GetIter(listing.get()));
  while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref path = join(m, directory, entry);
    std::optional<Status> status = status_of(m, path);
    if (status && !status->directory && status->id == id) return path;
  }
  if (PyErr_Occurred()) throw HostError();
  return Ref();  // gone since it was indexed
}

void WriteGuard::index_inputs(const Module& m) {
  const Names& n = m.names;
  for (const Ref* name : {&n.jpg_from_1_dir, &n.xml_from_1_dir, &n.jpg_from_2_dir, &n.xml_from_2_dir})
    index_directory(m, *name);
  if (lists_guarded_)
    for (const Ref* name : {&n.lists_from_1_dir, &n.lists_from_2_dir}) index_directory(m, *name);
  indexed_ = true;
}

void WriteGuard::index_directory(const Module& m, const Ref& name) {
  const Names& n = m.names;
  std::uint32_t d = static_cast<std::uint32_t>(directories_.size());
  directories_.push_back(m.global(name));
  directory_ids_.push_back(file_id(m, directories_[d]));
  Ref listing = call_unless_environment_error(m.global(n.os).attr(n.listdir), directories_[d]);
  if (listing) {
    Ref iterator = check(PyObject_GetIter(listing.get()));
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
      std::optional<Status> status = status_of(m, join(m, directories_[d], entry));
      if (status && !status->directory) input_files_.push_back({status->id, d});
    }
    if (PyErr_Occurred()) throw HostError();
  }
  std::stable_sort(input_files_.begin(), input_files_.end(),
                   [](const IndexedFile& a, const IndexedFile& b) { return a.id < b.id; });
}

const std::optional<FileId> (&WriteGuard::streams())[2] {
  if (!streams_known_) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat status;
      if (fstat(fd, &status) == 0)
        streams_[fd - STDOUT_FILENO] = FileId{std::uint64_t(status.st_dev),
                                              std::uint64_t(status.st_ino)};
    }
    streams_known_ = true;
  }
  return streams_;
}

void WriteGuard::guard_list_directories(const Module& m) {
  if (lists_guarded_) return;
  lists_guarded_ = true;
  if (!indexed_) return;  // the index, when made, takes them in
  const Names& n = m.names;
  for (const Ref* name : {&n.lists_from_1_dir, &n.lists_from_2_dir}) index_directory(m, *name);
}

void WriteGuard::note_first_pass_image(const Module& m) {
  if (!first_pass_stems_) first_pass_stems_ = check(PySet_New(nullptr));
  check_status(PySet_Add(first_pass_stems_.get(), m.global(m.names.name).get()));
}

bool WriteGuard::first_pass_wrote_image(const Module& m) const {
  return first_pass_stems_ &&
         check_status(PySet_Contains(first_pass_stems_.get(), m.global(m.names.name).get()));
}

void WriteGuard::refuse_image_written_earlier(const Module& m) const {
  const Names& n = m.names;
  if (!first_pass_wrote_image(m)) return;
  Ref name = m.global(n.name);
  // The source the first pass copied it from, made as that pass made it.
  Ref earlier = join(m, m.global(n.jpg_from_1_dir), concat(name, n.jpg_suffix));
  Ref source = m.global(n.jpg_from_file);
  if (equals(earlier, source)) return;
  std::optional<FileId> earlier_id = file_id(m, earlier);
  if (earlier_id && earlier_id == file_id(m, source)) return;
  refuse("output file %s was written from %s earlier in this run", m.global(n.jpg_to_file),
         earlier);
}

}  // namespace corvane
