// The state of the one module `corvane`: the references that initialisation
// holds, its names, and the failure position that the failure report reads.
//
// The module body names the statement line of every step with `at(N)`
// before the step does anything, so that whatever fails inside it is
// reported at N.
#pragma once

#include <optional>
#include <source_location>
#include <string>

#include "host/names.h"
#include "host/ref.h"

namespace corvane {

// The file name of the module's traceback entry.  The module body has no
// source file to show, and the interpreter's own traceback printer (the one
// a failing import is reported by) opens the file an entry names, in the
// current directory and then its last part in every sys.path directory, and
// shows the entry's line of it.  The trailing slash makes every name it
// tries a directory's: a planted file or a named pipe (whose open would wait
// for a writer) fails at once, and a directory opens but has no line to
// show.  The command's report shows the statement instead (host/report.h).
constexpr const char* kSourceFileName = "<corvane>/";

// Where the running step is: its statement line in the module body, and the
// line of our own source that set it (shown only in the traceback suffix);
// whether it is the refusal made before that line's own operation.
struct Position {
  int statement_line = 1;
  int build_line = 0;
  const char* build_file = "";
  bool refusing = false;
};

class BodyObserver;  // merge/observer.h
class GoingOn;       // merge/body.h
class Renaming;      // merge/rename.h

// What the command asks of the body beyond the module's own statements, set
// before initialisation (or the dry run).  An import asks nothing more.
struct RunOptions {
  // --splits: statement lines 71 to 100 write the output's split lists
  // after the last entry.
  bool split_lists = false;
  // --drop-repeats[=IOU]: statement line 48 leaves out each object of the
  // second document that repeats one of the first's (merge/repeats.h):
  // the same four coordinates, or with an IOU an intersection over union
  // of at least it.
  bool drop_repeats = false;
  std::optional<double> repeat_iou;
  // --rename-class OLD=NEW, --classes FILE: the class names every
  // annotation written is given, and their totals (merge/rename.h).  A
  // merge renames both documents' objects before line 48's append; a copy
  // of an annotation holding a renamed class is parsed, renamed and
  // written as a merge writes, at its copy's line.
  Renaming* renaming = nullptr;
  // --report FILE: the command's own file, which no write of the run may
  // land on.
  std::optional<std::string> report_file;
  // Watches the body as it runs.
  BodyObserver* observer = nullptr;
  // -k, --keep-going: the run goes on past a name's failure through this
  // (merge/keep_going.h); without it the first failure ends the run.
  GoingOn* keep_going = nullptr;
};

struct Module {
  // Held until the process ends; only `module` is given up, on failure.
  Ref module;       // empty until created
  Ref dict;         // the module's attribute dictionary: its namespace
  Ref builtins;     // __builtin__ on 2.7, builtins on 3
  Ref runtime;      // the runtime-support module (carries cline_in_traceback)
  Ref empty_tuple;  // for traceback entries
  Ref empty_bytes;
  Names names;
  Position position;
  RunOptions options;

  // The one module of this library.  Never destroyed: what it holds stays
  // held until the process ends.
  static Module& instance();

  void at(int statement_line,
          std::source_location where = std::source_location::current()) {
    position = {statement_line, static_cast<int>(where.line()), where.file_name()};
  }

  // A module-level name: the namespace first, then __builtin__.  NameError
  // "name '...' is not defined" when neither has it.
  Ref global(const Ref& name) const;

  // __import__(name, namespace, {}, from_list or [], level), with __import__
  // looked up on the builtins module afresh so that a replacement installed
  // there is the one used.  The level is -1 on 2.7 (relative to the
  // caller's package first, as 2.7's import statement does) and 0 on 3,
  // which has absolute imports only.
  Ref import(const Ref& name, const Ref* from_list = nullptr) const;

  // repr() of what the namespace alone binds to <name>, or nothing when
  // it binds nothing or the value cannot be shown.  Never fails: an
  // exception raised on the way is cleared, and one already pending stays.
  std::optional<std::string> shown(const char* name) const;

  // Stores the value in the namespace under the name.  On failure the
  // pending exception is set and nothing is bound.
  void bind(const Ref& name, const Ref& value) const;
};

// The interpreter's builtins module from its module table: __builtin__ on
// 2.7, builtins on 3.  On failure the pending exception is set.
Ref builtins_module();

// The module's initialisation, as the importer calls it: the module body
// with the is-main switch this file was built with.  On failure the
// interpreter's exception is pending, with the module's traceback entry.
void initialise();

}  // namespace corvane
