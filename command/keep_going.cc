#include "command/keep_going.h"

#include <Python.h>

#include "command/stop_line.h"
#include "host/exception.h"
#include "host/report.h"

namespace corvane::command {

namespace {

// sys.stdout.flush(), so that the lines printed so far come before the
// failure's on a stream that holds both.  A flush that fails is left to the
// one at the end of the run, which reports it.
void flush_printed_lines() {
  PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
  if (out && out != Py_None) {
    Ref result = Ref::steal(PyObject_CallMethod(out, const_cast<char*>("flush"), nullptr));
    if (!result) PyErr_Clear();
  }
}

}  // namespace

void KeepGoing::step_failed(const Module& m) {
  if (!fails_one_name(m)) throw HostError();
  FetchedException e = FetchedException::fetch();
  e.normalize();
  account_.before_output();
  flush_printed_lines();
  Stop stop = stop_at(m);
  observe::StepFailure failure =
      step_failure(m, stop, e ? exception_line(e.type(), e.value()) : "<unknown>");
  account_.stderr_line("corvane: " + problem_place(stop) + ": " + failure.exception);
  account_.name_failed(failure);
  skipping_.name_failed();
}

}  // namespace corvane::command
