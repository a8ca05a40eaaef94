// What the module body asks of the world it runs in.  The body (merge/body.h)
// is written once against this interface; the run performs each effect
// through the interpreter (RunEffects), and the dry run foresees the writes
// against its disk model while performing the reads (dry_run/dry_run.cc).
// Whether the body goes on after a failure, and what the notes look at, are
// the body's business, not the world's (merge/body.h).
//
// Each operation takes the names of the module attributes it works on and
// reads them back itself, as every step of the body does.  On failure the
// pending exception is set and HostError is thrown.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "host/module.h"
#include "host/precheck.h"
#include "merge/written_classes.h"
#include "splits/lists.h"

namespace corvane {

// A look at a file's bytes: whether they hold what it looks for.
using ByteLook = std::function<bool(std::string_view)>;

class Effects {
 public:
  virtual ~Effects() = default;

  // os.path.exists(<path>).
  virtual bool exists(const Module& m, const Ref& path_name) = 0;
  // os.makedirs(<directory>).
  virtual void make_directories(const Module& m, const Ref& directory_name) = 0;
  // os.listdir(<directory>).
  virtual Ref list(const Module& m, const Ref& directory_name) = 0;
  // Whether <path> is a named pipe, which a parse or write must not open;
  // false for a path that cannot be examined (the operation reports it).
  virtual bool is_named_pipe(const Module& m, const Ref& path_name) = 0;
  // The operations below are each given the refusals owed before them as
  // <before>: ensured before anything is opened, unless the operation's own
  // open shows them needless (host/precheck.h).
  // shutil.copy(<source>, <destination>).
  virtual void copy(const Module& m, const Ref& source_name, const Ref& destination_name,
                    Precheck& before) = 0;
  // The same copy unless the source's bytes, as the copy reads them, hold
  // what `holds` looks for: then false, nothing written and <before> still
  // owed.
  virtual bool copy_unless(const Module& m, const Ref& source_name, const Ref& destination_name,
                           Precheck& before, const ByteLook& holds) = 0;
  // ET.parse(<path>).
  virtual Ref parse(const Module& m, const Ref& path_name, Precheck& before) = 0;
  // <tree>.write(<path>).  Without a tree (the dry run went on past a
  // failed parse) only the destination is judged.
  virtual void write(const Module& m, const Ref* tree_name, const Ref& path_name,
                     Precheck& before) = 0;
  // <tree>.write(<path>) of the copy of <source> to <path>, its document
  // renamed (merge/rename.h).
  virtual void rewrite(const Module& m, const Ref& tree_name, const Ref& source_name,
                       const Ref& path_name, Precheck& before) = 0;
  // print(<template>.format(xml_name)): the line of one handled name.
  virtual void print_entry_line(const Module& m, const Ref& line_template) = 0;
  // Which of the passes' reads take bytes that readers read ahead
  // (readahead/), each at its turn and only from the very file its own
  // stat shows.
  struct ReadAhead {
    // Both files of every copy: read by the run's native copy; by the dry
    // run, the source's open that tells its status, and the copied
    // annotation's scan for its class names.
    bool copies = false;
    // Both documents of a merge, read by the native parse where there is
    // one (2.7).
    bool merged_documents = false;
  };
  virtual ReadAhead takes_read_ahead() const = 0;

  // The split lists (--splits), after the last entry.
  // os.path.isdir(<path>) and os.path.isfile(<path>).
  virtual bool is_directory(const Module& m, const Ref& path_name) = 0;
  virtual bool is_file(const Module& m, const Ref& path_name) = 0;
  // open(<path>, "rb").read(), closed after.
  virtual Ref read_file(const Module& m, const Ref& path_name) = 0;
  // ET.parse(<path>) of an annotation this run has written, and
  // open(<path>, "wb").write(<text>), closed after; each given its refusals
  // as <before>, as the operations above.
  virtual Ref parse_written(const Module& m, const Ref& path_name, Precheck& before) = 0;
  virtual void write_file(const Module& m, const Ref& path_name, const Ref& text_name,
                          Precheck& before) = 0;
  // The classes that ET.parse(<path>) of an annotation this run has written
  // would give (findall("object"), then each object's findtext of "name"
  // and "difficult"), when the world knows them for certain without the
  // parse: true with `classes` set; false, and the caller parses.  Runs
  // nothing of the interpreter's.
  virtual bool written_classes(const Module& m, const Ref& path_name,
                               std::vector<splits::ObjectClass>* classes) = 0;
};

// The run's world: every effect is the interpreter's operation, resolved
// afresh at each use, with its native equivalent where one applies.  Another
// world that shares some of them holds one of these, so that it spells out
// every effect it takes over.
class RunEffects final : public Effects {
 public:
  bool exists(const Module& m, const Ref& path_name) override;
  void make_directories(const Module& m, const Ref& directory_name) override;
  Ref list(const Module& m, const Ref& directory_name) override;
  bool is_named_pipe(const Module& m, const Ref& path_name) override;
  void copy(const Module& m, const Ref& source_name, const Ref& destination_name,
            Precheck& before) override;
  bool copy_unless(const Module& m, const Ref& source_name, const Ref& destination_name,
                   Precheck& before, const ByteLook& holds) override;
  Ref parse(const Module& m, const Ref& path_name, Precheck& before) override;
  void write(const Module& m, const Ref* tree_name, const Ref& path_name,
             Precheck& before) override;
  void rewrite(const Module& m, const Ref& tree_name, const Ref&, const Ref& path_name,
               Precheck& before) override {
    write(m, &tree_name, path_name, before);
  }
  void print_entry_line(const Module& m, const Ref& line_template) override;
  ReadAhead takes_read_ahead() const override {
    return {.copies = true, .merged_documents = true};
  }
  bool is_directory(const Module& m, const Ref& path_name) override;
  bool is_file(const Module& m, const Ref& path_name) override;
  Ref read_file(const Module& m, const Ref& path_name) override;
  Ref parse_written(const Module& m, const Ref& path_name, Precheck& before) override {
    return parse(m, path_name, before);
  }
  void write_file(const Module& m, const Ref& path_name, const Ref& text_name,
                  Precheck& before) override;
  // From what the native writes and copies of the annotations wrote, for
  // as long as that file stays as written.
  bool written_classes(const Module& m, const Ref& path_name,
                       std::vector<splits::ObjectClass>* classes) override;

 private:
  // The writes and copies of annotations (to xml_to_file) listen.
  WrittenClasses* listener(const Module& m, const Ref& destination_name);

  WrittenClasses written_;
};

// A native equivalent has done the operation: a signal that arrived
// meanwhile stops the step here, as it would have inside the interpreter's
// operation.
void after_native();

// ET.parse(path) of a path value, as the run parses, its refusals owed
// as <before>.
Ref parse_path(const Module& m, const Ref& path, Precheck& before);

// Whether the bytes of the file at <path> hold what `holds` looks for,
// read as a copy reads them: false for a path that is no regular file it
// can read (the copy then meets it as it always does), true for a path it
// cannot make bytes of (the caller's parse reports it).  A named pipe is
// never opened.
bool file_bytes_hold(const Ref& path, const ByteLook& holds);

// os.path.<operation>, resolved afresh.
Ref os_path(const Module& m, const Ref& operation);

// <join>(<directory>, <entry>) of a resolved os.path.join: its native
// equivalent where that gives the interpreter's result.
Ref call_join(const Ref& join, const Ref& directory, const Ref& entry);

// The refusal both worlds raise, its text written once:
// shutil.SpecialFileError "`<path>` is a named pipe", as shutil.copy raises it.
[[noreturn]] void raise_named_pipe(const Module& m, const Ref& path);

}  // namespace corvane
