// The dry run: the run's own module body (merge/body.h) in a world of
// foreseen effects.
//
// The body runs in a namespace of our own that holds the run's values under
// the run's names, and every step that only computes (a join, a split, a
// membership test) or asks the run's refusals (merge/guard.h) is the run's
// own.  An effect that would write is decided against the disk model: the
// errno its open, mkdir or chmod would meet becomes the exception the
// interpreter raises for it, built by the interpreter.  An effect that only
// reads is performed: the listing and the parse as the run does them, a
// source opened for reading and closed, and the writer's refusals found by
// serialising the merged document into memory.  Every text a problem shows
// is thus the interpreter's own or the run's.
//
// The body goes on after a problem as if that step had succeeded (the
// report is its GoingOn), so one dry run shows every problem the disk
// decides; only the first is a promise about the run.  With -k the report
// leaves the rest of a failed name undone, as the run that keeps going does
// (merge/keep_going.h), so that each name's first problem is the promise.
// What it notes about the datasets is notes/dataset_notes.h, hooked onto the
// moments of the body that BodyNotes names; here each note is shown,
// counted and kept.
#include "dry_run/dry_run.h"

#include <Python.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command/renames.h"
#include "command/stop_line.h"
#include "dry_run/disk_model.h"
#include "host/exception.h"
#include "host/module.h"
#include "host/ops.h"
#include "host/report.h"
#include "host/strings.h"
#include "merge/keep_going.h"
#include "merge/body.h"
#include "merge/effects.h"
#include "merge/rename.h"
#include "merge/steps.h"
#include "native/native.h"
#include "notes/class_inventory.h"
#include "notes/dataset_notes.h"
#include "observe/report_file.h"
#include "observe/watch.h"

namespace corvane::command {
namespace {

// Ctrl-C during the dry run: nothing more is foreseen.  It arrives as a
// pending KeyboardInterrupt, raised by the interpreter's check of signals
// before a step or by an operation it cut short, and is looked for only so.
struct Interrupted {};

bool interrupt_pending() { return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt); }

[[noreturn]] void stop_interrupted() {
  PyErr_Clear();
  throw Interrupted();
}

// Notes of one kind shown before the rest are only counted.
constexpr long kNotesShown = 200;

// Raises kind(error, strerror(error), path), as the interpreter raises an
// OSError or IOError of a call on one path (on 3, of the subclass OSError
// picks for the errno).
[[noreturn]] void raise_error_on(PyObject* kind, int error, const std::string& path) {
  Ref path_value = path_from_bytes(path);
  Ref value = check(PyObject_CallFunction(kind, const_cast<char*>("isO"), error,
                                          std::strerror(error), path_value.get()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value.get());
  throw HostError();
}

constexpr const char* kUnreadableSizes = "images without a readable size";

// The dry run's lines on stderr, each also told to the account, which
// keeps them clear of the progress line and keeps the report.
class Report final : public GoingOn {
 public:
  Report(observe::Account& account, bool keep_going)
      : account_(account), keep_going_(keep_going) {}

  // "corvane: line 41: entry 'x.xml': parsing 'a/Annotations/x.xml':
  // ParseError: ..." for the pending exception of the step at the module's
  // position, which is cleared: the step, its entry and its files named as
  // the run's stop line names them.
  // With -k a name's problem leaves the rest of that name undone, as the
  // run would, and only a problem that is no name's is where the run
  // would stop.
  void step_failed(const Module& m) override {
    if (interrupt_pending()) stop_interrupted();
    bool of_name = keep_going_ && fails_one_name(m);
    FetchedException e = FetchedException::fetch();
    e.normalize();
    Stop stop = stop_at(m);
    observe::StepFailure failure =
        step_failure(m, stop, e ? exception_line(e.type(), e.value()) : "<unknown>");
    account_.stderr_line("corvane: " + problem_place(stop) + ": " + failure.exception);
    account_.problem(failure);
    ++problems_;
    if (of_name) {
      skipping_.name_failed();
      failing_.push_back(failure.entry.value_or(""));
    } else if (!first_) {
      first_ = failure;
      first_stop_ = stop_place(stop);
    }
  }

  bool performs(const Module& m) override { return !keep_going_ || skipping_.performs(m); }

  // "corvane: note: <text>", up to kNotesShown of each kind; every one to
  // the account.
  void note(NoteKind kind, std::string entry, std::vector<std::string> files, std::string text,
            std::string details_json) {
    observe::Note note{kNoteKindNames[kind], std::move(entry), std::move(files), std::move(text),
                       std::move(details_json)};
    if (notes_[kind]++ < kNotesShown) account_.stderr_line("corvane: note: " + note.text);
    account_.note(note);
  }

  // An image whose size the sizes' notes could not read: counted on
  // stderr, named in the report.
  void unreadable_image(const std::string& entry, const std::string& image) {
    ++unreadable_images_;
    account_.note({kUnreadableSizes, entry, {image},
                   "'" + image + "' has no frame header its size can be read from", ""});
  }

  // The notes not shown, then the summary line; the split lists' kinds
  // only when they were foreseen.
  void finish(long names, long merged, long copied, const RunOptions& options) {
    account_.before_stderr();
    std::vector<int> kinds;
    for (int kind = 0; kind < kNoteKinds; ++kind)
      if (kind == kDroppedObject ? options.drop_repeats
                                 : kind < kSplitLeak || options.split_lists)
        kinds.push_back(kind);
    const char* all_kept = account_.keeps_report() ? "the report has them all"
                                                   : "--report FILE keeps them all";
    for (int kind : kinds)
      if (notes_[kind] > kNotesShown)
        std::fprintf(stderr, "corvane: note: %s not shown: %s; %s\n",
                     counted(notes_[kind] - kNotesShown, "more note", "more notes").c_str(),
                     kNoteKindNames[kind], all_kept);
    std::string line = "corvane: dry run: " + counted(names, "name", "names") + ", " +
                       std::to_string(merged) + " merged, " + std::to_string(copied) +
                       " copied; " + counted(problems_, "problem", "problems");
    if (options.renaming)
      line += "; " + counted(options.renaming->renamed(), "object", "objects") + " renamed";
    line += "; notes:";
    std::vector<std::pair<std::string, long>> counts;
    for (int kind : kinds) {
      line += std::string(kind ? ", " : " ") +
              counted(notes_[kind], kNoteKindOne[kind], kNoteKindNames[kind]);
      counts.emplace_back(kNoteKindNames[kind], notes_[kind]);
      if (kind == kSizesDiffer) {
        line += ", " + counted(unreadable_images_, "image without a readable size",
                               kUnreadableSizes);
        counts.emplace_back(kUnreadableSizes, unreadable_images_);
      }
    }
    if (first_)
      line += "; the run would stop at " + first_stop_;
    else if (!failing_.empty())
      line += "; the run would complete with " +
              counted(static_cast<long>(failing_.size()), "name", "names") + " failing";
    else
      line += "; the run would complete";
    account_.dry_run_summary(problems_, counts, first_, keep_going_ ? &failing_ : nullptr);
    std::fprintf(stderr, "%s\n", line.c_str());
  }

  long problems() const { return problems_; }

 private:
  observe::Account& account_;
  long problems_ = 0;
  long notes_[kNoteKinds] = {};
  std::optional<observe::StepFailure> first_;
  long unreadable_images_ = 0;
  std::string first_stop_;
  bool keep_going_;
  NameSkipping skipping_;             // with -k
  std::vector<std::string> failing_;  // with -k: the names that would fail
};

// The path bound as <name>, as bytes.
std::string path(const Module& m, const Ref& name) { return path_bytes(m.global(name)); }

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The classes of each input, for the report: every annotation its listing
// names, read as the inventory reads documents.
void take_inventories(const Module& m, observe::Account& account) {
  const Names& n = m.names;
  const Ref* listings[] = {&n.from_1_xmls, &n.from_2_xmls};
  const Ref* roots[] = {&n.from_1_dir, &n.from_2_dir};
  const Ref* directories[] = {&n.xml_from_1_dir, &n.xml_from_2_dir};
  for (int input = 0; input < 2; ++input) {
    std::optional<std::string> root = observe::bound_bytes(m, *roots[input]);
    std::optional<std::string> directory = observe::bound_bytes(m, *directories[input]);
    Ref listing = Ref::borrow(PyDict_GetItem(m.dict.get(), listings[input]->get()));
    if (!root || !directory || !listing || !PyList_Check(listing.get())) continue;
    observe::ClassInventory inventory;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing.get()); ++i) {
      check_status(PyErr_CheckSignals());  // Ctrl-C, looked for as before each step
      std::optional<std::string> entry =
          observe::bytes_of(Ref::borrow(PyList_GET_ITEM(listing.get(), i)));
      if (entry) inventory.read(join_path(*directory, *entry));
    }
    account.classes(input + 1, *root, inventory);
  }
}

// The dry run's world.  The reads are the run's own (the listings, the
// parses, the printed lines), performed by the run's world it holds; the
// writes are decided against the disk model.
class ForeseenEffects final : public Effects {
 public:
  explicit ForeseenEffects(bool split_lists) : disk_(current_umask()), split_lists_(split_lists) {}

  // Its copies are foreseen, never made, but each source is opened (the
  // disk model's look at it) and a copied annotation scanned for its class
  // names; the merges' documents are parsed as the run parses them.
  ReadAhead takes_read_ahead() const override {
    return {.copies = true, .merged_documents = true};
  }

  long merged() const { return merged_; }
  long copied() const { return copied_; }
  DiskModel& disk() { return disk_; }

  // What the run would find in an annotation it wrote: the copy's source
  // parsed, or the merge made again from the two documents.
  Ref parse_written(const Module& m, const Ref& path_name, Precheck& before) override {
    before.ensure();
    // Never opened, as in the run's parses; the run has stopped before.
    auto parse_source = [&](const std::string& file) {
      Precheck not_a_pipe([&] {
        if (disk_.status(file).is_named_pipe()) raise_named_pipe(m, path_from_bytes(file));
      });
      return parse_path(m, path_from_bytes(file), not_a_pipe);
    };
    std::string file = path(m, path_name);
    auto found = written_.find(disk_.landing(file));
    if (found == written_.end()) return parse_source(file);
    const auto& [first, second] = found->second;
    if (second.empty()) {
      Ref tree = parse_source(first);
      if (m.options.renaming) m.options.renaming->rename_root(m, root_of(m, tree), false);
      return tree;
    }
    Ref tree = parse_source(first);
    return written_back(m, merged_document(m, std::move(tree), parse_source(second)));
  }

  // The document the run's parse finds where its writer wrote <tree>: the
  // text as the writer writes it (in memory), parsed (a carriage return in
  // a text comes back a line feed).
  static Ref written_back(const Module& m, const Ref& tree) {
    const Names& n = m.names;
    Ref write = tree.attr(n.write);
    std::string bytes;
    Ref text;
    if (native::serialize(write.get(), &bytes)) {
      text = binary_string(bytes);
    } else {
      Ref file = memory_file(m);
      write.call({file});
      text = file.attr(n.getvalue).call({});
    }
    Ref et = m.global(n.ET);
    Ref root = et.attr(n.fromstring).call({text});
    return et.attr(n.ElementTree).call({root});
  }

  // Its written annotations are the documents above, parsed again.
  bool written_classes(const Module&, const Ref&, std::vector<splits::ObjectClass>*) override {
    return false;
  }

  // open(<path>, "wb"): decided; what it would hold is not needed.
  void write_file(const Module& m, const Ref& path_name, const Ref&,
                  Precheck& before) override {
    ensure_refusals(m, path_name, before);
    std::string file = path(m, path_name);
    open_for_writing(file);
    disk_.record_written(file);
  }

  bool exists(const Module& m, const Ref& path_name) override {
    return disk_.status(path(m, path_name)).exists();
  }

  // os.makedirs: the errno of the level that fails.  The dry run then goes
  // on as if the directory had been made.
  void make_directories(const Module& m, const Ref& directory_name) override {
    std::string directory = path(m, directory_name), failed;
    if (int error = disk_.make_directories(directory, recursion_headroom(), &failed)) {
      disk_.force_directory(directory);
      if (error == DiskModel::kTooDeep) raise_makedirs_too_deep();
      raise_error_on(PyExc_OSError, error, failed);
    }
  }

  bool is_named_pipe(const Module& m, const Ref& path_name) override {
    return disk_.status(path(m, path_name)).is_named_pipe();
  }

  // shutil.copy(<source>, <destination>): its refusals, the source opened
  // for reading, the destination's open and mode decided.
  void copy(const Module& m, const Ref& source_name, const Ref& destination_name,
            Precheck& before) override {
    ensure_refusals(m, destination_name, before);
    std::string source = path(m, source_name), destination = path(m, destination_name);
    FileStatus to = disk_.status(destination);
    if (to.is_directory()) {
      destination = join_path(destination, base_name(source));
      to = disk_.status(destination);
    }
    bool readable;
    FileStatus from = disk_.source_status(source, &readable);
    if (from.same_file(to))
      raise_same_file(m, path_from_bytes(source), path_from_bytes(destination));
    if (from.is_named_pipe()) raise_named_pipe(m, path_from_bytes(source));
    if (to.is_named_pipe()) raise_named_pipe(m, path_from_bytes(destination));
    // The interpreter's own open, for its own exception.
    if (!readable) open_for_reading(m, source);
    open_for_writing(destination);
    disk_.record_written(destination);
    if (split_lists_) written_[disk_.landing(destination)] = {source, ""};
    if (!from.exists()) from = disk_.status(source);
    if (int error = disk_.change_mode(destination, from.mode & 07777))
      raise_error_on(PyExc_OSError, error, destination);
  }

  // The copy foreseen unless the source's bytes hold what is looked for.
  bool copy_unless(const Module& m, const Ref& source_name, const Ref& destination_name,
                   Precheck& before, const ByteLook& holds) override {
    if (file_bytes_hold(m.global(source_name), holds)) return false;
    copy(m, source_name, destination_name, before);
    return true;
  }

  // <tree>.write(<path>): the open decided, the serialisation performed in
  // memory.
  void write(const Module& m, const Ref* tree_name, const Ref& path_name,
             Precheck& before) override {
    foresee_write(m, tree_name, path_name, before, [&] {
      return std::make_pair(path(m, m.names.xml_from_1_file), path(m, m.names.xml_from_2_file));
    });
  }

  // A copy written renamed: the write as above, made again from its source
  // for the split lists.
  void rewrite(const Module& m, const Ref& tree_name, const Ref& source_name,
               const Ref& path_name, Precheck& before) override {
    foresee_write(m, &tree_name, path_name, before,
                  [&] { return std::make_pair(path(m, source_name), std::string()); });
  }

 private:
  template <class Sources>
  void foresee_write(const Module& m, const Ref* tree_name, const Ref& path_name,
                     Precheck& before, Sources sources) {
    ensure_refusals(m, path_name, before);
    std::string file = path(m, path_name);
    open_for_writing(file);
    disk_.record_written(file);
    if (split_lists_) written_[disk_.landing(file)] = sources();
    if (!tree_name) return;
    Ref write = m.global(*tree_name).attr(m.names.write);
    std::string bytes;
    if (native::serialize(write.get(), &bytes)) return;
    write.call({memory_file(m)});
  }

 public:
  // The run's own print, counted.
  void print_entry_line(const Module& m, const Ref& line_template) override {
    ++(line_template.get() == m.names.merged_line.get() ? merged_ : copied_);
    run_.print_entry_line(m, line_template);
  }

  // The reads, as the run performs them.
  Ref list(const Module& m, const Ref& directory_name) override {
    return run_.list(m, directory_name);
  }
  Ref parse(const Module& m, const Ref& path_name, Precheck& before) override {
    return run_.parse(m, path_name, before);
  }
  bool is_directory(const Module& m, const Ref& path_name) override {
    return run_.is_directory(m, path_name);
  }
  bool is_file(const Module& m, const Ref& path_name) override {
    return run_.is_file(m, path_name);
  }
  Ref read_file(const Module& m, const Ref& path_name) override {
    return run_.read_file(m, path_name);
  }

 private:
  // open(path, "rb") and close, by the interpreter: performed, since it
  // only reads.
  void open_for_reading(const Module& m, const std::string& file) {
    Ref opened = m.builtins.attr(m.names.open).call({path_from_bytes(file), str_from("rb")});
    opened.attr(m.names.close).call({});
  }

  // The refusals owed before a write to the path bound as <destination>,
  // waived where the run's own open would show them needless: a
  // destination in a directory the run makes was no file before.
  void ensure_refusals(const Module& m, const Ref& destination_name, Precheck& before) {
    try {
      if (disk_.in_created_directory(path(m, destination_name))) before.waive();
    } catch (const HostError&) {
      PyErr_Clear();  // the refusals meet it first, as they did
    }
    before.ensure();
  }

  void open_for_writing(const std::string& file) {
    if (int error = disk_.open_for_writing(file)) raise_error_on(open_error_class(), error, file);
  }

  RunEffects run_;
  DiskModel disk_;
  bool split_lists_;
  long merged_ = 0, copied_ = 0;
  // With --splits, what the run would have written where (the file each
  // write lands on, DiskModel::landing): a copy's source, or the two
  // documents of a merge.
  std::map<std::string, std::pair<std::string, std::string>> written_;
};

// The notes wired to the dry run: each note to its report, a source they
// opened to its disk model, and the inputs' classes to the account.
class NotesWiring final : public Notebook {
 public:
  NotesWiring(Report& report, ForeseenEffects& world, observe::Account& account)
      : report_(report), world_(world), account_(account) {}

  void note(NoteKind kind, std::string entry, std::vector<std::string> files, std::string text,
            std::string details_json) override {
    report_.note(kind, std::move(entry), std::move(files), std::move(text),
                 std::move(details_json));
  }
  void unreadable_image(const std::string& entry, const std::string& image) override {
    report_.unreadable_image(entry, image);
  }
  void source_opened(const std::string& file, const struct stat& st) override {
    world_.disk().opened_for_reading(file, st);
  }
  // The inputs' classes, when the report keeps them.
  void every_name_handled(const Module& m) override {
    if (account_.keeps_report()) take_inventories(m, account_);
  }
  [[noreturn]] void interrupted() override { stop_interrupted(); }

 private:
  Report& report_;
  ForeseenEffects& world_;
  observe::Account& account_;
};

// The run's values under the run's names, in a namespace of our own.
void start_namespace(Module& m) {
  m.dict = check(PyDict_New());
  m.builtins = builtins_module();
  m.names.create();
  // The body then passes its main-module gate.
  m.bind(m.names.dunder_name, m.names.dunder_main);
}

}  // namespace

int dry_run(observe::Account& account, const RunOptions& options, bool keep_going) {
  Report report(account, keep_going);
  Module m;
  m.options = options;
  std::optional<ForeseenEffects> effects;
  std::optional<NotesWiring> wiring;
  std::unique_ptr<BodyNotes> notes;
  try {
    start_namespace(m);
    effects.emplace(options.split_lists);
    wiring.emplace(report, *effects, account);
    notes = dataset_notes(*wiring, *effects);
  } catch (const HostError&) {
    report.step_failed(m);
    report.finish(0, 0, 0, options);
    return 1;
  }
  try {
    run_module_body(m, *effects, report, *notes);
  } catch (const Interrupted&) {
    observe::StepFailure stop = step_failure(m, stop_at(m), "KeyboardInterrupt");
    stop.doing.reset();  // the interrupt is no failure of the step's own
    account.stopped(stop, "corvane: dry run interrupted");
    std::fprintf(stderr, "corvane: dry run interrupted\n");
    return 130;
  }
  if (options.renaming) tell_renames(*options.renaming, account, true);
  report.finish(effects->merged() + effects->copied(), effects->merged(), effects->copied(),
                options);
  return report.problems() ? 1 : 0;
}

}  // namespace corvane::command
