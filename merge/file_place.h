// Where a file the command writes besides the passes' own copies and
// merged documents may not go: the report before anything runs, each split
// list before it is written.  One judgement for every such file, asked by
// the run and the dry run alike, from what the kernel says of the places
// (it runs before the interpreter starts, for the report).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct OwnFilePlaces {
  std::vector<std::string> input_roots;  // as given
  std::optional<std::string> output_root;
  // The output's directories of files the run writes (JPEGImages,
  // Annotations, and ImageSets/Main for a file that is no list).
  std::vector<std::string> output_directories;
  // Files the command writes besides this one: the report ("is report
  // file"), then each file written before it ("was written earlier in this
  // run as"), by its path as given.
  std::optional<std::string> report;
  struct EarlierFile {
    std::string path;
    // Where its open landed, as refuse_file_place() found it for its own
    // write.  The run's later writes fill files and make no directory or
    // link, so none moves it; finding it afresh for every later file would
    // cost the square of their number.
    std::string location;
  };
  std::vector<EarlierFile> earlier_files;
};

// Why the file may not be written, as "<what> <place>" ("is inside input
// root", "a"); `place` is empty for the standard streams.  Nothing when it
// may.
//
//  - it is, or lies inside, an input root at any depth (but inside an
//    output root that itself lies inside that input), an input's
//    JPEGImages/, Annotations/ or ImageSets/Main/ named first;
//  - it is the output root, or is or lies inside one of
//    `output_directories`;
//  - it is `report` or one of `earlier_files`;
//  - it is the command's standard output or standard error, whatever they
//    are (device and inode: a pipe and a terminal too);
//  - it is another name (a hard link) of a file in an input's directories
//    or root, or in `output_directories`.
//
// Symbolic links are followed, and a path that does not exist yet is
// judged by where its open would create it, under directories that may not
// exist yet either (the dry run makes none of the run's), so that the run
// and the dry run judge alike.
//
// `location`, when given, receives where an open of `file` lands, for the
// caller to keep as its EarlierFile::location once it is written.
struct PlaceRefusal {
  std::string what;
  std::string place;
};
std::optional<PlaceRefusal> refuse_file_place(const std::string& file,
                                              const OwnFilePlaces& places,
                                              std::string* location = nullptr);

// os.path.join(directory, name) of a plain name.
std::string join_name(const std::string& directory, const char* name);

}  // namespace corvane
