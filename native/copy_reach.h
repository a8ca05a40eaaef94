// What shutil.copy reaches on the interpreter the module is built for: one
// table for 2.7 (copy_reach2.cc), one for 3.9 to 3.13 (copy_reach3.cc),
// chosen by the build's list of native sources.
#pragma once

#include "native/reach.h"

namespace corvane::native {

// How deep below the call the interpreter's copy goes, with some room to
// spare: shutil.copy, copyfile, _samefile, os.path.samefile, os.stat.
constexpr int kCopyDepth = 8;

// Everything shutil.copy reaches when it copies one regular file onto a
// destination that is not a directory, with the depth of its call chain.
const Reach& copy_reach();

}  // namespace corvane::native
