// The interpreter's pending exception taken into owned references, and set
// aside for the length of a scope.  The references move and are never
// copied, and putting one back empties its holder: no path leaks the
// exception or restores it twice.
#pragma once

#include <Python.h>

#include "host/ref.h"

namespace corvane {

class FetchedException {
 public:
  FetchedException() = default;

  // Takes the pending exception, leaving none; empty when none was pending.
  static FetchedException fetch() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Fetched: ours now.
    FetchedException e;
    e.type_ = Ref::steal(type);
    e.value_ = Ref::steal(value);
    e.traceback_ = Ref::steal(traceback);
    return e;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(type_); }
  // Whether it is of <kind>, a class or a tuple of classes.
  bool is(PyObject* kind) const { return type_ && PyErr_GivenExceptionMatches(type_.get(), kind); }

  // Makes the value an instance of the type, as the interpreter does before
  // it reports one.
  void normalize() {
    PyObject* type = type_.release();
    PyObject* value = value_.release();
    PyObject* traceback = traceback_.release();
    PyErr_NormalizeException(&type, &value, &traceback);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
  }

  PyObject* type() const noexcept { return type_.get(); }
  PyObject* value() const noexcept { return value_.get(); }
  PyObject* traceback() const noexcept { return traceback_.get(); }

  // Makes it the pending exception again, leaving this empty.
  void restore() noexcept {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  }

 private:
  Ref type_, value_, traceback_;
};

// Sets the pending exception (if any) aside for the length of a scope, and
// at its end drops whatever the scope raised and puts the first one back.
class ExceptionSetAside {
 public:
  ExceptionSetAside() : saved_(FetchedException::fetch()) {}
  ~ExceptionSetAside() {
    PyErr_Clear();
    saved_.restore();
  }
  ExceptionSetAside(const ExceptionSetAside&) = delete;
  ExceptionSetAside& operator=(const ExceptionSetAside&) = delete;

 private:
  FetchedException saved_;
};

}  // namespace corvane
