// What the command watches of the module body as it runs, in the run's
// world and in the dry run's alike: the two listings taken, each handled
// name around the printing of its line, and each split list written.  The module imported on
// its own has no observer.  An observer never fails a step: whatever it
// meets on its way it keeps to itself, with no exception left pending.
#pragma once

#include <vector>

#include "host/module.h"
#include "merge/repeats.h"

namespace corvane {

// What a handled name's line says the body did with it: its annotation
// merged from both inputs', or copied from the one input that lists it.
enum class Handling { kMerged, kCopiedFromFirst, kCopiedFromSecond };

class BodyObserver {
 public:
  virtual ~BodyObserver() = default;

  // Both listings are bound (after statement line 27); the passes follow.
  virtual void listed(const Module& m) = 0;

  // The line of the entry bound as xml_name, handled as `how`, is about to
  // be printed.
  virtual void printing(const Module& m, Handling how) = 0;

  // That line is printed (or, in the dry run, foreseen): the entry is
  // handled, and the files its steps bound are its files.
  virtual void handled(const Module& m, Handling how) = 0;

  // With --drop-repeats: the objects of objs that statement line 48 left
  // out of the merged document bound as tree_from_1 (none: every one
  // appended), before its line is printed.
  virtual void dropped(const Module&, const std::vector<DroppedObject>& /*objects*/) {}

  // With --rename-class: the annotation the entry bound as xml_name copies
  // holds a renamed class and is written renamed instead of copied.
  virtual void rewritten(const Module&) {}

  // The split list bound as list_to_file is written (or, in the dry run,
  // foreseen) at statement line 100.
  virtual void list_written(const Module& m) = 0;
};

}  // namespace corvane
