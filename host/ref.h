// The one owning reference type of the binding, and the error that carries
// the interpreter's pending exception out of a failed call.
//
// Every C API call that hands back a new reference goes through `check`, so a
// NULL never gets past the line that produced it.  A raw pointer becomes an
// owner only through `Ref::steal` (take over a new reference) or
// `Ref::borrow` (add one of our own); `release` hands ownership back.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <utility>

namespace corvane {

// Thrown when an interpreter call has failed.  The exception itself is left
// pending in the interpreter, untouched: nothing on the way to the failure
// report adds to it or replaces its text.
struct HostError {};

class Borrowed;

class Ref {
 public:
  Ref() noexcept = default;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // A reference that outlives the interpreter (a static's, destroyed at exit
  // after Py_Finalize) is let go: nothing is left to give it back to.
  ~Ref() {
    if (p_ && Py_IsInitialized()) Py_DECREF(p_);
  }

  // Takes over a reference the caller owns (a "new reference").
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference of our own to one somebody else owns.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  // Gives the reference up to the caller, leaving this handle empty.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // getattr(self, name): a fresh attribute lookup at every use.
  Ref attr(const Ref& name) const;
  // self(*args) with positional arguments only.  The arguments are a braced
  // list so that they are fetched left to right, as written.
  Ref call(std::initializer_list<Borrowed> args) const;

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A reference held by somebody else for at least as long as the callee runs:
// an argument slot.  A temporary Ref bound here lives to the end of the full
// expression that contains the call.
class Borrowed {
 public:
  Borrowed(const Ref& r) noexcept : p_(r.get()) {}  // NOLINT: implicit on purpose
  PyObject* get() const noexcept { return p_; }

 private:
  PyObject* p_;
};

// A new reference, or the pending exception thrown as HostError.
inline Ref check(PyObject* new_reference) {
  if (!new_reference) throw HostError();
  return Ref::steal(new_reference);
}

// A status result of the C API: negative means the exception is pending.
inline int check_status(int status) {
  if (status < 0) throw HostError();
  return status;
}

}  // namespace corvane
