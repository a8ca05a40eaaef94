#pragma once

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

// The annotation merge, as statement lines 42, 47 and 48 make it:
// <tree>.getroot(), <tree>.findall("object") and <root>.extend(<objects>).
Ref root_of(const Module& m, const Ref& tree);
Ref objects_of(const Module& m, const Ref& tree);
void append_objects(const Module& m, const Ref& root, const Ref& objects);
// The same three on two parsed documents at once, for a world that makes a
// merged document again: every `object` of <second> appended under the root
// of <first>, which is returned.
Ref merged_document(const Module& m, Ref first, const Ref& second);

// What the command asks of the body beyond the module's own statements, set
// before initialisation (or the dry run).  An import asks nothing more.
struct RunOptions {
  // --splits: statement lines 71 to 100 write the output's split lists
  // after the last entry.
  bool split_lists = false;
};
RunOptions& run_options();

}  // namespace corvane
