// What the dry run notes about the two datasets, at the moments of the body
// that BodyNotes names (merge/body.h): images that differ, repeated objects,
// boxes outside the image, sizes that differ, class names alike, and with
// --splits the split leaks and the ids left out.  A note is never a
// problem: whatever fails on its way is dropped, but an interrupt.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "merge/body.h"

namespace corvane::command {

enum NoteKind {
  kImagesDiffer, kRepeatedObject, kOutsideImage, kClassNamesAlike, kSizesDiffer,
  kSplitLeak, kLeftOut, kIdsByStem, kListsNotWritten,  // only with --splits
  kDroppedObject,  // only with --drop-repeats
  kNoteKinds
};
// How each kind of note is counted, in the summary line and the report.
constexpr const char* kNoteKindNames[kNoteKinds] = {
    "images differ", "repeated objects", "boxes outside the image", "class names alike",
    "sizes differ", "split leaks", "ids left out", "lists of ids with an extension",
    "lists not written", "repeated objects dropped"};
// The same, for a count of one.
constexpr const char* kNoteKindOne[kNoteKinds] = {
    "image differs", "repeated object", "box outside the image", "group of class names alike",
    "size differs", "split leak", "id left out", "list of ids with an extension",
    "list not written", "repeated object dropped"};

// "1 image", "2 images".
std::string counted(long count, const char* one, const char* many);

// The dry run as its notes see it: where each note goes, and the little the
// notes tell it or leave to it.
class Notebook {
 public:
  virtual ~Notebook() = default;
  // A note of `kind` on the entry (empty for none) naming `files`: its
  // line's text and its further report fields as JSON members, or "".
  virtual void note(NoteKind kind, std::string entry, std::vector<std::string> files,
                    std::string text, std::string details_json) = 0;
  // An image whose size the sizes' notes could not read.
  virtual void unreadable_image(const std::string& entry, const std::string& image) = 0;
  // The notes have opened a copy's source at `path` for reading with
  // O_NOFOLLOW, and fstat() of it gave `st`.
  virtual void source_opened(const std::string& path, const struct stat& st) = 0;
  // Every name is handled: what the dry run itself takes of the inputs
  // then, before the class names alike are noted.  It may throw HostError,
  // which is dropped as a note's own failure is.
  virtual void every_name_handled(const Module&) {}
  // Ctrl-C met on a note's way, its KeyboardInterrupt pending: ends the dry
  // run.
  [[noreturn]] virtual void interrupted() = 0;
};

// The notes, hooked onto the body's moments; each goes to `notebook`.
// `world` is the world the body runs in: a copied annotation whose class
// names the scan cannot read is parsed through it, as the run parses.
std::unique_ptr<BodyNotes> dataset_notes(Notebook& notebook, Effects& world);

}  // namespace corvane::command
