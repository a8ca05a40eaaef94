#include "merge/keep_going.h"

#include <Python.h>

#include "merge/steps.h"

namespace corvane {
namespace {

// The first statement line of the split lists.
constexpr int kFirstListLine = 71;

bool of_a_name(int line) {
  const Step* step = step_at(line);
  return step && step->of_entry && line < kFirstListLine;
}

}  // namespace

bool fails_one_name(const Module& m) {
  return of_a_name(m.position.statement_line) && PyErr_ExceptionMatches(PyExc_Exception);
}

bool NameSkipping::performs(const Module& m) {
  int line = m.position.statement_line;
  if (line >= kFirstListLine) return failed_ == 0;
  if (!of_a_name(line)) skipping_ = false;  // the next entry, or after the passes
  return !skipping_;
}

}  // namespace corvane
