// Telling the interpreter's own functions and classes from replacements.
//
// A native equivalent may stand in for an operation only while everything
// the interpreter's original would reach on that call is the interpreter's
// own.  What the module holds at import time proves nothing (a
// `sitecustomize` may have replaced a function before our first import), so
// the reference is a private copy of each standard module involved, executed
// from the interpreter's own library sources into a namespace nobody else
// sees.  A live function is the interpreter's own when it has the same code
// and defaults as its private twin; a live class when its whole namespace
// matches its twin's.  Each check is made in full once and then kept cheap:
// code and defaults by identity, a class by the interpreter's version tag,
// which any change of a class attribute invalidates.
//
// None of these checks leaves an exception pending: a failure inside one
// counts as "not the interpreter's own".  Loading the private copies is the
// one exception: see Library::get.
#pragma once

#include <Python.h>

#include <vector>

#include "host/ref.h"

namespace corvane::native {

// The private copies of the standard modules the equivalents rely on, each
// as the dictionary its source file's body filled.  Loaded on first use,
// with every import they make answered from the modules already loaded
// (nothing is searched for, no import hook is asked); nullptr when they
// cannot be (no readable library sources, another version of the
// interpreter, an ordinary exception while a body runs, a builtin that is
// not the interpreter's own, a body about to call Python code that is not
// the library's own: see own.cc's LoadWatch): then every operation stays
// with the interpreter.  Not tried while a profile or trace function runs.  An exception that must stop the
// run (KeyboardInterrupt from a signal handler, SystemExit) is thrown as
// HostError, left pending, and the next call tries again.
//
// A copy's import of a module copied before it is answered with that copy
// (so that, on 3, the private ElementTree's writer is decorated by the
// private contextlib, whose classes derive from the private abc's), and the
// C accelerator of ElementTree is refused: the private ElementTree stays
// pure Python and hands the accelerator nothing.
struct Library {
  Ref shutil, posixpath, genericpath, stat;
  Ref etree;
  Ref elementpath;  // 2.7 only: its finds are pure Python there
  Ref abc, contextlib, codecs, encodings_ascii;  // 3 only
  std::vector<Ref> modules;  // the copies as modules, which their importers hold

  static const Library* get();
};

// A Python function checked against its private twin.
class OwnFunction {
 public:
  // `twin` is looked up once, by name, in the twin module's namespace.
  OwnFunction(const Ref Library::*module, const char* name) : module_(module), name_(name) {}

  // Whether `live` is a plain function with the twin's code and defaults,
  // no closure, and `globals` as its namespace (nullptr: any).
  bool matches(PyObject* live, PyObject* globals = nullptr);

 private:
  PyObject* twin();

  const Ref Library::*module_;
  const char* name_;
  Ref twin_;
  Ref seen_code_;      // a live code object found equal to the twin's
  Ref seen_defaults_;  // and the defaults found equal with it
};

// A function made by a decorator of another twin module from the twin's
// undecorated function (contextlib.contextmanager's helper, say): the
// twin's wrapper code and defaults, and in its closure the twin's
// functions, these with `globals` as their namespace.  The wrapper's own
// namespace is the decorator's module's, whose names the tables check.
class OwnDecorated {
 public:
  OwnDecorated(const Ref Library::*module, const char* name) : module_(module), name_(name) {}

  bool matches(PyObject* live, PyObject* globals);

 private:
  const Ref Library::*module_;
  const char* name_;
  Ref seen_, seen_code_, seen_cell_, seen_cell_code_;  // the live ones last verified
};

// A class checked against its private twin: the same metaclass and bases,
// and a namespace with the same names, the twin's functions (with `globals`
// as theirs; nullptr: one namespace for them all, whichever) and equal plain
// values.  A base or metaclass of the twin that is a class of a twin module
// is matched as that module's own class; any other is the very same object
// (object, tuple, type).  A metaclass other than type calls the class as
// type does.
class OwnClass {
 public:
  OwnClass(const Ref Library::*module, const char* name) : module_(module), name_(name) {}

  bool matches(PyObject* live, PyObject* globals);

 private:
  bool verify(PyObject* live, PyObject* globals);
  bool unchanged(PyObject* live, PyObject* globals) const;
  // Whether its functions are still the ones verified.
  bool unchanged_methods(PyObject* globals = nullptr) const;

  const Ref Library::*module_;
  const char* name_;
  Ref twin_;
  Ref seen_;  // the live class last verified in full
  unsigned int seen_version_ = 0;
  OwnClass* metaclass_ = nullptr;  // its metaclass's check, when not type
  PyObject* seen_metaclass_ = nullptr;
  PyObject* seen_globals_ = nullptr;  // its functions' namespace, when any was allowed
  std::vector<const OwnClass*> bases_;  // the checks of the twin modules' classes it derives from
  struct Method {
    Ref function, code, defaults;
    Ref twin_keyword_defaults;  // a dictionary: compared anew each time
  };
  std::vector<Method> methods_;  // its functions, as they were then
};

// The one check of each twin, shared by every table that names it, so that
// one verification serves them all.  Held for the life of the process.
OwnFunction& own_function(const Ref Library::*module, const char* name);
OwnClass& own_class(const Ref Library::*module, const char* name);
OwnDecorated& own_decorated(const Ref Library::*module, const char* name);

// Whether `live` is the builtin function `name` of the C module `module`
// (for example "posix", "stat"), not a replacement.
bool is_builtin(PyObject* live, const char* module, const char* name);

// The value of a global name as code running with `globals` sees it: the
// namespace first, then its builtins.  Borrowed; nullptr when absent.
PyObject* global(PyObject* globals, const char* name);

// `module.name` for an exact module object (its namespace, no hooks).
// Borrowed; nullptr when absent or when `module` is not a plain module.
PyObject* module_attribute(PyObject* module, const char* name);

// An interned string made once per text, for the checks' dictionary
// lookups.  nullptr only when the interpreter is out of memory.
PyObject* interned(const char* text);

}  // namespace corvane::native
