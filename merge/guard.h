// The refusals that keep the run's writes out of its inputs and off each
// other.  Each is a step of its own just before the operation it guards, at
// that operation's statement line: it either returns having changed nothing
// or fails with the interpreter's ValueError naming both paths by their
// repr.  Whatever performs the operation afterwards, the interpreter or
// code of our own, is refused alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/module.h"
#include "merge/file_place.h"

namespace corvane {

// Statement line 11, before anything is created: refuses an output root
// that is one of the two input roots, or is or lies inside one of the four
// input directories.  Symbolic links are followed, and a root that does not
// exist yet is judged by its nearest existing ancestor.  An output root
// inside an input root but outside its two directories is allowed.
void refuse_output_inside_input(const Module& m);

// Statement line 25, with every directory of the layout bound: refuses an
// output image or annotation directory that is, or lies inside, one of the
// four input directories, by the same walk as line 11's.  The run asks it
// once both exist; the dry run asks it with them foreseen.
void refuse_output_directories_inside_inputs(const Module& m);

// Statement line 94 (--splits), with the lists directories bound: refuses
// the output's lists directory when it is, or lies inside, one of the four
// input directories or the inputs' own lists directories, by the same walk,
// or lies anywhere inside an input root (but inside an output root that
// itself lies inside that input).
void refuse_lists_directory_inside_inputs(const Module& m);

// A file as the kernel knows it, after symbolic links.
struct FileId {
  std::uint64_t device = 0, inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// What one run has written and what its inputs hold, for the refusals
// before each write.  A refusal is needless when the write creates its
// destination afresh (host/precheck.h); else it costs one lstat; only
// a destination that could be another name of an input file (a symbolic
// link, a directory, or a file of several links) goes further, and the
// first such has the input directories' files indexed, once for the run.
class WriteGuard {
 public:
  // Before shutil.copy(<source>, <destination>) at lines 34, 54, 62 and 68:
  // refuses when the file the copy would open for writing exists and is one
  // of the input directories' files or the command's stdout or stderr
  // (device and inode: a terminal too), or does not exist and would be created
  // in one of the input directories (through a link).  When that file is
  // the copy's own source, the copy's own refusal is left to stand.
  void refuse_copy_onto_input(const Module& m, const Ref& source, const Ref& destination);

  // Before the merged write to <destination> at line 49: as above, with no
  // source to leave to the writer.
  void refuse_write_onto_input(const Module& m, const Ref& destination);

  // After the first pass's image copy at line 34: remembers that the image
  // of stem `name` was written from the first input.
  void note_first_pass_image(const Module& m);

  // Whether the first pass wrote the image of stem `name`.
  bool first_pass_wrote_image(const Module& m) const;

  // Before the second pass's image copy at line 68: refuses when the first
  // pass wrote jpg_to_file from another file than jpg_from_file.
  void refuse_image_written_earlier(const Module& m) const;

  // Before a file of the command's own besides the passes' (a split list,
  // at line 100) is written to <file>: refuses it, as the report is
  // refused before the run (merge/file_place.h), among the run's outputs,
  // the report file `report` and the files this call let through before.
  void refuse_own_file(const Module& m, const Ref& file_name,
                       const std::optional<std::string>& report);

  // Before the split lists are written: the inputs' ImageSets/Main
  // directories, bound as lists_from_1_dir and lists_from_2_dir, count as
  // input directories from now on.
  void guard_list_directories(const Module& m);

 private:
  struct IndexedFile {
    FileId id;
    std::uint32_t directory;  // into directories_
  };

  void refuse_input_file(const Module& m, const Ref& target, const Ref* own_source);
  void refuse_known_input_file(const Module& m, const Ref& target, const FileId& id,
                               const Ref* own_source);
  void refuse_new_file_in_input(const Module& m, const Ref& target);
  // The command's stdout and stderr, which no write may land on either,
  // as they were when first asked.
  const std::optional<FileId> (&streams())[2];
  // The path of the input file that is <id>, or an empty Ref.
  Ref input_file(const Module& m, const FileId& id);
  void index_inputs(const Module& m);
  void index_directory(const Module& m, const Ref& name);

  // The input directories' files, sorted by identity, in the order of the
  // directories for a file of several names.  Only identities are kept, a
  // few bytes a file: the name is looked up again for the refusal.
  bool indexed_ = false;
  bool lists_guarded_ = false;
  std::vector<Ref> directories_;
  std::vector<std::optional<FileId>> directory_ids_;
  std::vector<IndexedFile> input_files_;
  bool streams_known_ = false;
  std::optional<FileId> streams_[2];
  // What refuse_own_file() judges by, with the files it let through, as
  // the system names them, and where each landed.
  OwnFilePlaces own_file_places_;
  // The stems of the images the first pass wrote: a set, made at the first.
  Ref first_pass_stems_;
};

}  // namespace corvane
