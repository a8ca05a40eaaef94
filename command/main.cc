// corvane [OPTION]... [--] FROM_1_DIR FROM_2_DIR TO_DIR
//
// Reads its options, then embeds the interpreter, hands it our argv[0] and
// the roots as sys.argv (leaving sys.path as the interpreter made it) and
// runs the module with the is-main switch on, so that its initialisation
// performs the merge.  A pending exception afterwards is the failure: it is
// printed with the interpreter's standard report, followed by the line that
// says where the run stopped, and the exit status is 1; a run stopped by
// SIGINT ends by SIGINT.  Either way the command then ends as that main
// program ends: exit functions run, the interpreter finalised.  On a
// terminal a progress line shows how far the run has got, and a completed
// run ends with a summary; --report FILE keeps an account of every name
// (observe/).
//
// The interpreter starts as the interpreter's own main program starts it for
// a script: the same standard library, found from the interpreter's location
// (never from ours), and the environment settings that only that main
// program reads.
#include <Python.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "dry_run/dry_run.h"
#include "observe/terminal.h"
#include "observe/watch.h"
#include "command/keep_going.h"
#include "command/options.h"
#include "command/renames.h"
#include "command/stop_line.h"
#include "host/embed.h"
#include "host/exception.h"
#include "host/module.h"
#include "host/report.h"
#include "merge/body.h"
#include "merge/steps.h"
#include "native/native.h"

namespace {

using corvane::command::CommandLine;
using corvane::command::kUsage;
namespace observe = corvane::command::observe;

constexpr const char* kHelp =
    "Merges two Pascal VOC datasets into a third.\n"
    "\n"
    "Each root holds Annotations/ (one XML document per image) and JPEGImages/\n"
    "(the image of <stem>.xml is <stem>.jpg); the output's are created where\n"
    "missing.  A name only one input lists is copied from it; a name both list\n"
    "gets the first input's image, and the first input's annotation with every\n"
    "object element of the second's appended.  One line per name on stdout,\n"
    "'<name> merged' or '<name> copied'.  The run stops at the first failure and\n"
    "leaves in place what it has written (with -k, past a name's failure, at the\n"
    "first failure that is no name's).  On a terminal, stderr shows a progress\n"
    "line while it runs, and a completed run ends with a summary line there.\n"
    "\n"
    "  FROM_1_DIR     the first input dataset\n"
    "  FROM_2_DIR     the second input dataset\n"
    "  TO_DIR         the output dataset\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run  write nothing: print the lines the run would print, and on\n"
    "                 stderr every problem it would meet, notes on what it would\n"
    "                 merge, and a summary\n"
    "      --splits   also write the output's ImageSets/Main split lists: each\n"
    "                 input's lists merged, per-class lists made again from the\n"
    "                 merged annotations, trainval.txt of every name when\n"
    "                 neither input has lists\n"
    "      --drop-repeats[=IOU]\n"
    "                 leave out of a merged annotation each object of the second\n"
    "                 input's that repeats one of the first's: the same class\n"
    "                 and the same four box coordinates, or with IOU (0 to 1) an\n"
    "                 intersection over union of at least IOU\n"
    "      --rename-class OLD=NEW\n"
    "                 give every object whose class (the text of its name) is\n"
    "                 exactly OLD the class NEW, in every annotation written;\n"
    "                 repeatable, one step (no chains).  A copied annotation\n"
    "                 holding such an object is written renamed, not copied\n"
    "      --classes FILE\n"
    "                 the same for each OLD=NEW line of FILE (blank lines and\n"
    "                 lines beginning with '#' skipped)\n"
    "  -k, --keep-going\n"
    "                 go on past a name that fails: its problem on stderr as the\n"
    "                 dry run shows it, its line not printed, the next name\n"
    "                 handled; exit 1 at the end, and no split list, when one\n"
    "                 failed.  A failure that is no name's still stops the run\n"
    "      --progress\n"
    "                 show the progress line and the summary on stderr even when\n"
    "                 it is not a terminal\n"
    "  -q, --quiet    show neither, even on a terminal\n"
    "      --report FILE\n"
    "                 write FILE as JSON Lines: every handled name, each split\n"
    "                 list written and how the run ended; for a dry run every\n"
    "                 problem and note, the classes of each input and the summary\n"
    "  -h, --help     print this help and exit, wherever it stands\n"
    "      --version  print the versions of corvane and of its Python, and exit\n"
    "  --             end of the options: every argument after it is a root\n"
    "\n"
    "Exit status: 0 when every name was handled (or, for a dry run, would be), 1\n"
    "when the run failed (would fail) or, with -k, a name failed, 2 for an unknown\n"
    "option or an extra operand, a rename or classes file that is refused, or a\n"
    "report file that is refused or cannot be opened.\n";

// Prints the help or the versions on stdout; 1 when stdout cannot take them.
int print_information(CommandLine::Action action) {
  if (action == CommandLine::Action::kHelp)
    printf("%s\n\n%s", kUsage, kHelp);
  else
    printf("corvane %s\nPython %s\n", CORVANE_VERSION, corvane::interpreter_version());
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}

// An exception set aside so that more interpreter work can run before it
// is reported.
using corvane::FetchedException;

// The last line of its report.
std::string exception_line(FetchedException& e) {
  e.normalize();
  return corvane::exception_line(e.type(), e.value());
}

// Prints the interpreter's standard report on stderr.
void print(FetchedException& e) {
  e.restore();
  PyErr_Print();
}

// The same, with the module's entry showing its statement.
void report(FetchedException& e) {
  e.restore();
  corvane::report_exception(corvane::kSourceFileName, corvane::statement_texts());
}

// sys.stdout.flush(): every line the run printed reaches its reader before
// any report.  A stdout with no flush has nothing to flush.  Returns the
// flush's own failure, if any.
FetchedException flush_stdout() {
  PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
  if (!out || out == Py_None) return {};
  corvane::Ref flush = corvane::Ref::steal(PyObject_GetAttrString(out, "flush"));
  if (!flush) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return FetchedException::fetch();
  }
  corvane::Ref result = corvane::Ref::steal(PyObject_CallObject(flush.get(), nullptr));
  return FetchedException::fetch();
}

// The interpreter's own executable: the interpreter finds its standard
// library from there, as that executable does (or from PYTHONHOME), and
// sys.executable names an interpreter.  Our own location is never searched.
constexpr const char* kInterpreter = CORVANE_PYTHON_EXECUTABLE;


// A report file that could not be written to its end turns a success into
// a failure: the report is shorter than the run.
int with_report(const observe::Account& account, const CommandLine& command_line, int status) {
  std::optional<std::string> failure = account.report_failure();
  if (!failure) return status;
  fprintf(stderr, "corvane: report file %s is incomplete: %s\n",
          observe::shown_path(*command_line.report_file).c_str(), failure->c_str());
  return status == 0 ? 1 : status;
}

// Ends as the interpreter's own main program ends after a script: the exit
// functions run (atexit's, through sys.exitfunc), the interpreter is
// finalised and the streams are flushed; then exits with `status` (120 when
// only a flush at finalisation failed, as python3's does), or, for a run
// stopped by SIGINT, ends by SIGINT, as an interrupted program does, so that
// the shell that started it stops as well.  An exit function may still end
// the process itself with its own status, as it may there.
[[noreturn]] void end(int status, bool interrupted) {
  // What the equivalents hold of the interpreter's objects would keep
  // modules alive past the point where finalisation lets a script's go.
  corvane::native::release();
  if (!corvane::finish_interpreter() && status == 0) status = 120;
  fflush(stdout);
  fflush(stderr);
  if (interrupted) {
    signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    raise(SIGINT);
  }
  exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine command_line = corvane::command::parse_command_line(argc, argv);
  switch (command_line.action) {
    case CommandLine::Action::kHelp:
    case CommandLine::Action::kVersion:
      return print_information(command_line.action);
    case CommandLine::Action::kRefuse:
      fprintf(stderr, "corvane: %s\n%s\n", command_line.refusal.c_str(), kUsage);
      return 2;
    case CommandLine::Action::kRun:
      break;
  }

  std::string refusal;
  std::unique_ptr<observe::Account> account = observe::open_account(command_line, &refusal);
  if (!account) {
    fprintf(stderr, "corvane: %s\n", refusal.c_str());
    return 2;
  }
  observe::AccountWatch watch(*account);

  corvane::start_interpreter(kInterpreter, command_line.interpreter_argv);

  corvane::RunOptions options;
  options.split_lists = command_line.splits;
  options.drop_repeats = command_line.drop_repeats;
  options.repeat_iou = command_line.repeat_iou;
  options.observer = &watch;
  options.report_file = command_line.report_file;
  std::optional<corvane::Renaming> renaming;
  if (!command_line.renames.empty()) {
    std::vector<corvane::ClassRename> renames;
    for (const auto& [from, to] : command_line.renames) renames.push_back({from, to});
    options.renaming = &renaming.emplace(std::move(renames));
  }
  corvane::command::KeepGoing keep_going(*account);
  if (command_line.keep_going) {
    account->keep_going();
    options.keep_going = &keep_going;
  }
  if (command_line.dry_run) {
    int status = corvane::command::dry_run(*account, options, command_line.keep_going);
    if (command_line.interpreter_argv.size() < 4) fprintf(stderr, "%s\n", kUsage);
    FetchedException flush_failure = flush_stdout();
    if (flush_failure) {
      print(flush_failure);
      if (status == 0) status = 1;
    }
    status = with_report(*account, command_line, status);
    account.reset();  // the report closed
    end(status, status == 130);
  }

  corvane::Module::instance().options = options;
  corvane::run_module_as_main();
  FetchedException failure = FetchedException::fetch();
  // What stdout still holds may go to the progress line's terminal.
  account->before_output();
  FetchedException flush_failure = flush_stdout();
  if (!failure && !flush_failure) {
    // With -k and a failed name, a line that counts them, above the summary.
    int status = 0;
    if (long failed = keep_going.failed()) {
      status = 1;
      long names = account->names() + failed;
      account->stderr_line("corvane: " + std::to_string(failed) + " of " +
                           std::to_string(names) + (names == 1 ? " name" : " names") + " failed" +
                           (command_line.splits ? "; no split list written" : ""));
    }
    if (renaming) corvane::command::tell_renames(*renaming, *account, false);
    account->completed();
    status = with_report(*account, command_line, status);
    account.reset();  // the report closed
    end(status, false);
  }

  // The stop record counts the renames made before it, as totals would.
  if (renaming) account->counted_renames(renaming->renamed(), renaming->rewritten());
  bool interrupted = false;
  if (failure) {
    const corvane::Module& m = corvane::Module::instance();
    const corvane::Step* step = corvane::step_at(m.position.statement_line);
    bool short_argv = failure.is(PyExc_IndexError) && step && step->reads_root;
    interrupted = failure.is(PyExc_KeyboardInterrupt);
    corvane::command::Stop stop = corvane::command::stop_at(m);
    std::optional<std::string> where;
    if (!short_argv) where = corvane::command::stop_line(stop);
    account->stopped(corvane::command::step_failure(m, stop, exception_line(failure)), where);
    report(failure);
    fprintf(stderr, "%s\n", where ? where->c_str() : kUsage);
  }
  if (flush_failure) {
    if (!failure) account->stopped({0, std::nullopt, exception_line(flush_failure),
                                    "flushing the standard output"}, std::nullopt);
    print(flush_failure);
  }
  with_report(*account, command_line, 1);
  account.reset();  // the report closed
  end(1, interrupted);
}
