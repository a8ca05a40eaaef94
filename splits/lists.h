// The split lists of ImageSets/Main: what an input's lists say, and the
// lists a merged output gets.
//
// Everything here computes on text already read: the files are read and
// written by the run, through the interpreter, and only their names and
// contents come here.  A split list is one id a line (`train.txt`); a
// per-class list is `<class>_<split>.txt`, lines `<id> <flag>`.  The merged
// output's per-class lists are never joined from the inputs': merged
// annotations gain classes, so they are made again from what the output's
// annotations hold.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::splits {

// The ids of a list's text: one a line, LF or CRLF, surrounding white space
// dropped, blank lines skipped.  A per-class line's id is its first field.
std::vector<std::string> split_list_ids(std::string_view text);
std::vector<std::string> per_class_list_ids(std::string_view text);

// What a file name of ImageSets/Main names.  Only `<stem>.txt` is a list.
// It is a per-class list when the stem is `<class>_<split>` with a split
// that is a standard one (train, val, trainval, test) or another list's
// stem in the same directory (`stems`); the first `_` that makes one wins,
// so `white_fish_train` is class `white_fish` of split `train` and, beside
// `train_aug.txt`, `person_train_aug` is class `person` of `train_aug`.
// Any other `.txt` is a split list of its stem.
struct ListName {
  enum class Kind { kSplit, kPerClass } kind;
  std::string split;
  std::string class_name;  // of a kPerClass
};
std::optional<ListName> list_name(const std::string& file_name, const std::set<std::string>& stems);

// One list file as read.
struct ListFile {
  std::string name;  // its name in ImageSets/Main
  std::string text;
};

// What one input's lists say.  A split without its own list takes the ids of
// its per-class lists (in the order of their file names, each id once).
struct SideLists {
  std::map<std::string, std::vector<std::string>> splits;  // split -> ids, each once
  std::set<std::string> per_class_splits;                   // splits it has per-class lists of
};
// `files` are the regular files of ImageSets/Main; names that are no list
// are passed over.
SideLists read_side(const std::vector<ListFile>& files);

// An id that a list names but that the run wrote no annotation for, or
// one that no list line can hold: a line break or white space in it, which
// a loader's reading of the line would cut or strip.
struct LeftOut {
  int side;  // 1 or 2; 0 for an id of every written one (no list names it)
  std::string split;
  std::string id;
  bool unholdable = false;
};
bool list_line_holds(const std::string& id);

// The ids of one input's list that name an annotation only with an
// extension (`x.jpg`, `x.xml`), taken by their stems: how many, and the
// first.
struct ByStem {
  int side;
  std::string split;
  long count = 0;
  std::string first_id, first_stem;
};

// A split none of whose ids the run wrote, though the inputs' lists had
// some: it gets no list, nor per-class lists.
struct NotWritten {
  std::string split;
  long ids = 0;  // the ids the inputs' lists had, each once
};

struct MergedLists {
  std::map<std::string, std::vector<std::string>> splits;
  std::set<std::string> per_class_splits;
  std::vector<LeftOut> left_out;  // by side, then split, then the list's order
  std::vector<ByStem> by_stem;
  std::vector<NotWritten> not_written;
};

// Each split of either side: the first's ids in order, then those of the
// second's that the first's lacks, each once, only ids in `written` (the
// ids the run wrote an annotation for, in the run's order) that a list
// line can hold; an id that is not one but whose stem without ".jpg" or
// ".xml" is counts as that stem.  When neither side has a split, `trainval`
// of every written id a line can hold.
MergedLists merge_lists(const SideLists& first, const SideLists& second,
                        const std::vector<std::string>& written);

// The ids of the run's entries: the stem of every entry name ending in
// ".xml", whose annotation and image a loader finds as <id>.xml and <id>.jpg,
// each once, in the run's order.
std::vector<std::string> written_ids(const std::vector<std::string>& entry_names);

// An object of a merged annotation as the per-class lists see it: the text
// of its `name` (stripped) and whether its `difficult` reads 1.
struct ObjectClass {
  std::string name;
  bool difficult = false;
};
// From the texts of an object's `name` and `difficult` children, as
// written (empty for a missing child).
ObjectClass object_class(std::string_view name_text, std::string_view difficult_text);

// The objects of each annotation the run wrote, by id.  Every object is
// kept in one array, in the order the ids are given, so that the lists'
// walks over them read memory in order, and freeing them frees two arrays
// rather than a few blocks for each id.
class ObjectsById {
 public:
  ObjectsById() = default;
  ObjectsById(std::initializer_list<std::pair<std::string, std::vector<ObjectClass>>> given);

  // Gives `id` these objects, in place of any given it before.
  void set(std::string id, std::vector<ObjectClass> objects);

  struct Entry {
    std::string id;
    size_t first = 0, count = 0;  // of objects()
  };
  // One for each set(), in order: an id given twice has two, the later one
  // standing.
  const std::vector<Entry>& entries() const { return entries_; }
  std::span<const ObjectClass> objects(const Entry& entry) const {
    return {objects_.data() + entry.first, entry.count};
  }
  size_t object_count() const { return objects_.size(); }

 private:
  std::vector<Entry> entries_;
  std::vector<ObjectClass> objects_;
};

// Two lists of one file name: a split list and a per-class list, or two
// per-class lists (`a_b` of `c`, `a` of `b_c`).  Each is described as "the
// list of split 'x'" or "the list of class 'cat' of split 'x'".
struct ListClash {
  std::string file, first, second;
};

// The files the output's ImageSets/Main gets, by name, LF-terminated, no
// blank line: every split list, and for every split with per-class lists on
// either side, `<class>_<split>.txt` of every class the output's objects
// name (`objects` by id), flagged 1 when the image has an object of the class
// that is not difficult, 0 when all of them are, -1 when it has none.  A
// class whose name cannot be a file name (empty, or with `/` or NUL) gets no
// list.  Nothing when two lists would be one file: `clash` says which.
std::optional<std::map<std::string, std::string>> output_lists(
    const MergedLists& merged, const ObjectsById& objects, ListClash* clash);

// An id that the merged lists both train and evaluate on: in `train` and in
// `val` or `test`, or in `trainval` and in `test`.  `places` says where the
// inputs put it: "train of the first input", "val of the second input", ...
struct Leak {
  std::string id;
  std::vector<std::string> places;
};
std::vector<Leak> split_leaks(const SideLists& first, const SideLists& second,
                              const MergedLists& merged);

}  // namespace corvane::splits
