#pragma once

#include "host/module.h"

namespace corvane {

// The merge run, statement lines 7 to 69: the three roots from sys.argv, the
// dataset layout, the output directories, the two listings and the two
// pairing passes.  Every run value is bound as a module attribute as it is
// computed.  On failure the pending exception is set, the module's position
// names the failing statement, and whatever was written stays on disk.
void run_merge(Module& m);

// What the command asks of the run beyond the module body, set before
// initialisation.  An import of the module asks nothing more.
struct RunOptions {
  bool split_lists = false;  // --splits: the run ends by writing the split lists
};
RunOptions& run_options();

}  // namespace corvane
