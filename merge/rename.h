// --rename-class OLD=NEW and --classes FILE: the class name of every object
// of every annotation the run writes, renamed in one step.
//
// An object's class is the text of its first `name` child (as find finds a
// plain tag), read through the interpreter's own elements.  A text that is
// exactly one OLD, byte for byte in UTF-8, becomes that OLD's NEW; a NEW is
// never renamed again, so `a=b` and `b=c` swap nothing into a chain.  The
// renaming keeps the totals the command reports: the objects each rename
// changed, whether each NEW was also a class of its own, and how many
// copied annotations it rewrote.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/module.h"

namespace corvane {

struct ClassRename {
  std::string from, to;
};

class Renaming {
 public:
  // `renames` in the order given, each OLD once.
  explicit Renaming(std::vector<ClassRename> renames);

  // Renames the objects among the children of <root> (each child whose
  // .tag is "object"), or among the elements of the iterable <objects>;
  // the count renamed.  With `tally` they are added to the totals, else
  // nothing is counted (a world that makes a document again).  On failure
  // the pending exception is set, HostError thrown and some may be renamed.
  long rename_root(const Module& m, const Ref& root, bool tally);
  long rename_objects(const Module& m, const Ref& objects, bool tally);

  // Whether a document's bytes may hold an object whose class is an OLD or
  // a NEW: false only when they surely hold none (they lack ">OLD<" and
  // ">NEW<", and nothing in them could spell a text otherwise: a
  // reference, a comment or CDATA section, a processing instruction past
  // the declaration, a NUL, an encoding declared other than UTF-8's kin).
  bool may_hold(std::string_view document) const;

  // A copied annotation was rewritten (or, in the dry run, would be).
  void rewrote() { ++rewritten_; }

  const std::vector<ClassRename>& renames() const { return renames_; }
  // Objects renamed by renames()[i], and by all of them.
  long objects(size_t i) const { return objects_[i]; }
  long renamed() const;
  long rewritten() const { return rewritten_; }
  // Whether an object's class was <to> as found, not renamed into it.
  bool found_as_class(const std::string& to) const;

 private:
  long rename(const Module& m, const Ref& object, bool tally);

  std::vector<ClassRename> renames_;
  std::unordered_map<std::string, size_t> by_from_;
  std::unordered_map<std::string, bool> to_found_;  // each NEW: found as a class of its own
  std::vector<long> objects_;
  std::vector<Ref> to_texts_;  // each NEW as an element's text, made at its first use
  long rewritten_ = 0;
};

}  // namespace corvane
