// The dry run: `corvane -n FROM_1_DIR FROM_2_DIR TO_DIR`.
#pragma once

namespace corvane {
struct RunOptions;
}

namespace corvane::command {
namespace observe {
class Account;
}

// Runs the run's own module body against foreseen effects, in the
// interpreter that the command has started with sys.argv set, and writes
// nothing: no directory, no file, nothing opened for writing.  Prints on
// stdout the lines the run would print if every step succeeded; on stderr
// every problem the run would meet ("corvane: line N: entry 'x': <what the
// step does>: <exception line>"), the notes, and a summary.  The account
// hears of every name, problem and note, and of the classes of each input
// when it keeps a report; the options' observer watches the body.  Returns
// the exit status: 0 without problems, 1 with, 130 when interrupted (the
// caller then ends by SIGINT).  <keep_going> (-k): each name's problem
// leaves the rest of that name undone, as the run would, and the summary
// says which names would fail.
int dry_run(observe::Account& account, const RunOptions& options, bool keep_going = false);

}  // namespace corvane::command
