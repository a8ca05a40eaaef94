#pragma once

#include <optional>
#include <string>

#include "host/module.h"
#include "merge/effects.h"

namespace corvane {

// The module body, statement lines 1 to 69 (and 71 to 100, below): the four imports, the
// main-module gate, the merge run behind it (the three roots from sys.argv,
// the dataset layout, the output directories, the two listings and the two
// pairing passes) and the closing binding of __test__.  Every value is
// bound in the module's namespace as it is computed; the file system and
// the console are reached only through `effects`.  When a step fails and
// `effects` does not carry on, the pending exception is set, the module's
// position names the failing statement and HostError is thrown; whatever
// was written stays on disk.
void run_module_body(Module& m, Effects& effects);

// os.path.join(<directory>, name + ".jpg"): an image's path as the body
// makes it, for a world that looks at images the body does not name.
Ref image_path(const Module& m, const Ref& directory);

// What the command asks of the body beyond the module's own statements, set
// before initialisation (or the dry run).  An import asks nothing more.
struct RunOptions {
  // --splits: statement lines 71 to 100 write the output's split lists
  // after the last entry.
  bool split_lists = false;
  // --report FILE: the command's own file, which no write of the run may
  // land on.
  std::optional<std::string> report_file;
};
RunOptions& run_options();

}  // namespace corvane
