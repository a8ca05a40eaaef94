// What -k, --keep-going makes of a failure, for the run and the dry run
// alike: a failure of one name leaves the rest of that name undone and the
// body goes on with the next name; any other failure ends the run as
// without the option.  Once a name has failed no split list is written,
// since the lists would name an annotation the run did not write.
#pragma once

#include "host/module.h"

namespace corvane {

// Whether the failure pending at the module's position belongs to one
// name: a step of the two passes that handles the entry bound as xml_name
// (not the loop's own line, which takes the next entry), and an Exception,
// so that KeyboardInterrupt and SystemExit still stop the run.
bool fails_one_name(const Module& m);

// Which steps a body that keeps going performs after its names' failures.
class NameSkipping {
 public:
  // The name at the module's position failed: its remaining steps are
  // skipped, and with it the split lists.
  void name_failed() {
    skipping_ = true;
    ++failed_;
  }
  // Whether the step at the module's position is performed: not a step of
  // a failed name, nor of the split lists after one.
  bool performs(const Module& m);
  long failed() const { return failed_; }

 private:
  bool skipping_ = false;
  long failed_ = 0;
};

}  // namespace corvane
