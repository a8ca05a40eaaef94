#pragma once

#include <optional>
#include <string>

#include <vector>

#include "host/module.h"
#include "merge/effects.h"
#include "merge/repeats.h"

namespace corvane {

namespace splits {
struct SideLists;
struct MergedLists;
}  // namespace splits

// How a body goes on after a failed step.  Without one (the run) the first
// failure ends the body; with one (the dry run, and a run that keeps going)
// each failure is handed over and the body goes on as if the step had
// succeeded.
class GoingOn {
 public:
  virtual ~GoingOn() = default;
  // The step at the module's position failed with the exception pending,
  // which this reports and clears.
  virtual void step_failed(const Module& m) = 0;
  // Whether the step about to run at the module's position is performed;
  // one that is not counts as failed, reported by nobody.  A run that keeps
  // going (-k) leaves the rest of a failed name undone.
  virtual bool performs(const Module&) { return true; }
};

// The moments of the body that the dry run's notes look at, each named for
// what the body is about to do.  A note never fails a step: it leaves no
// exception pending.
class BodyNotes {
 public:
  virtual ~BodyNotes() = default;
  // A name both inputs list, before its documents are parsed (its images
  // bound as jpg_from_file and jpg_to_file).
  virtual void before_merge(const Module&) {}
  // Both documents parsed and the second's objects bound as objs, before
  // they are appended to the first's root.
  virtual void before_append(const Module&) {}
  // With --drop-repeats: the objects of objs the append left out, once it
  // is made.
  virtual void dropped(const Module&, const std::vector<DroppedObject>& /*objects*/) {}
  // A name one input lists, before its annotation bound as <source> is
  // copied from input 1 or 2.
  virtual void before_copy(const Module&, const Ref& /*source_name*/, int /*input*/) {}
  // With --splits: the inputs' lists as read, and merged over what the run
  // wrote, before the output's are written.
  virtual void lists_merged(const Module&, const splits::SideLists& /*first*/,
                            const splits::SideLists& /*second*/,
                            const splits::MergedLists& /*merged*/) {}
  // After the body's last step, every name handled.
  virtual void after_last_name(const Module&) {}
};

// The module body, statement lines 1 to 69 (and 71 to 100, below): the four imports, the
// main-module gate, the merge run behind it (the three roots from sys.argv,
// the dataset layout, the output directories, the two listings and the two
// pairing passes) and the closing binding of __test__.  Every value is
// bound in the module's namespace as it is computed; the file system and
// the console are reached only through `effects`.  When a step fails and
// the body does not go on, the pending exception is set, the module's
// position names the failing statement and HostError is thrown; whatever
// was written stays on disk.
void run_module_body(Module& m, Effects& effects);
// The same, going on after each failure and telling `notes` of its moments.
void run_module_body(Module& m, Effects& effects, GoingOn& going_on, BodyNotes& notes);

// os.path.join(<directory>, name + ".jpg"): an image's path as the body
// makes it, for a world that looks at images the body does not name.
Ref image_path(const Module& m, const Ref& directory);

// The annotation merge, as statement lines 42, 47 and 48 make it:
// <tree>.getroot(), <tree>.findall("object") and <root>.extend(<objects>).
// With --rename-class both <root>'s objects and <objects> are renamed first
// (merge/rename.h), counted when `dropped` is given (the body's own
// append).  With --drop-repeats the extend is given only the objects that
// repeat none of <root>'s (merge/repeats.h), and those left out are added
// to `dropped` when one is given.
Ref root_of(const Module& m, const Ref& tree);
Ref objects_of(const Module& m, const Ref& tree);
void append_objects(const Module& m, const Ref& root, const Ref& objects,
                    std::vector<DroppedObject>* dropped = nullptr);
// The same three on two parsed documents at once, for a world that makes a
// merged document again: every `object` of <second> appended under the root
// of <first> (with --drop-repeats, those that repeat none of its own), both
// renamed with --rename-class, uncounted; <first> is returned.
Ref merged_document(const Module& m, Ref first, const Ref& second);

}  // namespace corvane
