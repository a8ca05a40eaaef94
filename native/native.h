// Native equivalents of the run's costly interpreter operations:
// shutil.copy, ET.parse and the write of a document, and the pure-Python
// path operations of every entry, os.path.join and os.path.splitext.
//
// Each takes the operation exactly as the run resolved it, with its
// arguments, and either does the whole of it with the interpreter's own
// result or declines, leaving no exception pending; the caller then calls
// the interpreter's operation as it always would.  An equivalent declines
// unless everything the interpreter's original would reach on this call is
// the interpreter's own and the thread would run it as it runs it here (no
// profile or trace function, no interrupt waiting, room under the recursion
// limit: native/reach.h), and the call is one it reproduces byte for byte:
// any error, any unusual file or document is the interpreter's to decide,
// with its own exception and traceback.  An interrupt that arrives while an
// equivalent works hands the call back the same way, and so does running
// out of memory.  Declining after a write has begun is harmless: the
// interpreter's operation starts again from the beginning and reopens its
// destination.
//
// The one other way out is HostError, with the exception pending, when a
// KeyboardInterrupt or SystemExit meets the first call's loading of what
// the equivalents compare against (native/own.h): the run stops there, at
// the step's line, as it would in any host operation.
//
// Built with CORVANE_NATIVE 0, every equivalent declines at once.
#pragma once

#include <functional>
#include <string_view>

#include <Python.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "host/precheck.h"
#include "host/ref.h"

#ifndef CORVANE_NATIVE
#define CORVANE_NATIVE 1
#endif

namespace corvane::readahead {
class Digest;
}

namespace corvane::native {

// Whether this build has the equivalents (the CORVANE_NATIVE option).
constexpr bool kEnabled = CORVANE_NATIVE;

// `before` (when given) is the refusal the caller owes ahead of the
// operation: each equivalent ensures it before it opens an existing
// destination, or waives it when its own open shows it needless
// (host/precheck.h); when it declines with `before` still owed, the caller
// ensures it before the interpreter's operation.

// shutil.copy(source, destination) when `copy` is the interpreter's own:
// true when the file has been copied and its mode bits copied with it.
// The copy and the parse take the bytes the readers read ahead, when their
// own stat of the source shows the file the reader read (readahead/).
bool copy(PyObject* copy, PyObject* source, PyObject* destination, Precheck* before = nullptr);

// A look at a file's bytes: whether they hold what it looks for.
using ByteLook = std::function<bool(std::string_view)>;

// The same copy, the source's bytes (as the copy reads them) first shown to
// `holds`: when it answers true nothing is opened for writing, `before` is
// still owed, *held is set and true returned.
bool copy_unless(PyObject* copy, PyObject* source, PyObject* destination, Precheck* before,
                 const ByteLook& holds, bool* held);

// ET.parse(path) when `parse` is the interpreter's own: the document, of the
// interpreter's own classes, or an empty Ref when declined.  `before` is
// ensured before the file is opened.
Ref parse(PyObject* parse, PyObject* path, Precheck* before = nullptr);

// Whether ET.parse(path) by `parse` is the interpreter's own now, all it
// reaches included, so that its document is what the file's bytes make: a
// caller that knows the file's bytes may take them for the parse.
bool parse_is_own(PyObject* parse);

// Whether tree.findall("object") of a document `parse` makes, and each
// object's findtext("name", "") and findtext("difficult", ""), are the
// interpreter's own now, all they reach included, when parse_is_own(parse)
// holds: then they give what the file's bytes make, and nothing they would
// have done is left undone by not calling them.
bool finds_are_own(PyObject* parse);

// Whether this build's parse() is an equivalent (true on either
// interpreter; the readers read ahead what it will take).
bool parses_natively();

// tree.write(path), `write` being the bound method: true when the file holds
// what the interpreter's writer would have written.
bool write(PyObject* write, PyObject* path, Precheck* before = nullptr);

// What tree.write(path) would put in the file, made in memory: true when
// `bytes` holds it; false when declined, as write() declines, with nothing
// opened either way.
bool serialize(PyObject* write, std::string* bytes);

// The list an iteration of `element` steps through, when that iteration is
// the interpreter's own 2.7 Element.__getitem__ over its exact list of
// children: the list, whose items the caller reads by index without a call
// each, its length looked at at each step as __getitem__'s IndexError
// would; an empty Ref otherwise, and always on 3, whose Element is the C
// accelerator's.
Ref element_children(PyObject* element);

// Told of each file copy() or write() has written, while it points
// somewhere: the bytes written and the status of the file (its fstat after
// the write, before the close, which succeeded).  A copy the kernel made,
// without its bytes passing through here, tells no bytes.  A copy of bytes
// read ahead also passes on what the reader made of them.  `spent`, when
// given, is the string that holds the bytes, which the writer is done
// with: the listener may take it rather than copy them.
class WrittenWhole {
 public:
  virtual void wrote(std::string_view bytes, const struct stat& status,
                     readahead::Digest* digest, std::string* spent = nullptr) = 0;

 protected:
  ~WrittenWhole() = default;
};
inline WrittenWhole* written_whole = nullptr;

// os.path.join(directory, name) when `join` is the interpreter's own and
// both are byte strings: the path, or an empty Ref when declined.
Ref join(PyObject* join, PyObject* directory, PyObject* name);

// os.path.splitext(path) likewise: the pair (root, extension).
Ref splitext(PyObject* splitext, PyObject* path);

// Lets go of every object of the interpreter's the equivalents hold (the
// private copies of the standard modules, and the live functions and
// classes last found to be their twins), so that finalising the interpreter
// tears its modules down as it would after a script.  Every equivalent
// declines from then on.
void release();

// Where the equivalents' time goes, for the benchmark's profile: while
// `timings` points somewhere, every call adds its wall time there, as taken
// (done natively) or declined (the time spent deciding, before the
// interpreter's operation runs).  Nothing sets it in the module or the
// command.
struct Timings {
  struct Operation {
    double taken_seconds = 0, declined_seconds = 0;
    long taken = 0, declined = 0;
  };
  Operation copy, parse, write, path;  // path: join and splitext
};
inline Timings* timings = nullptr;

}  // namespace corvane::native
