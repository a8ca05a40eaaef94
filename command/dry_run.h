// The dry run: `corvane -n FROM_1_DIR FROM_2_DIR TO_DIR`.
#pragma once

namespace corvane::command {

// Runs the run's own module body against foreseen effects, in the
// interpreter that the command has started with sys.argv set, and writes
// nothing: no directory, no file, nothing opened for writing.  Prints on
// stdout the lines the run would print if every step succeeded; on stderr
// every problem the run would meet ("corvane: line N: entry 'x': <what the
// step does>: <exception line>"), the notes, and a summary.  Returns the exit status: 0 without problems, 1 with, 130 when
// interrupted (the caller then ends by SIGINT).
int dry_run();

}  // namespace corvane::command
