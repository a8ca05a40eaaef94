// What an interpreter operation reaches, and the one question every
// equivalent asks before it stands in for it.
//
// Each operation has one table: every name its interpreter code would look
// up on a call that succeeds, written as a dotted path from the operation's
// function, with what that name must be (a twin's function or class, a
// builtin, an exact object, a text).  A step of a path reads, from what the
// previous step found: a function's global (its namespace, then its
// builtins), a plain module's attribute, an entry of a class's namespace, or
// an item of an exact dictionary.  `Reach::allows` checks the table and the
// state of the thread the call would run in: no profile or trace function,
// no interrupt waiting, the interpreter's own codec where the operation
// encodes, and room under the recursion limit for the interpreter's own
// call chain from here.  The builtins are in the table ("__builtins__"),
// and checked by themselves for each function of another namespace.
// Any "no" declines; nothing is left pending.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "host/interpreter.h"
#include "host/ref.h"
#include "native/own.h"

namespace corvane::native {

// Where a name was found the last time: the dictionary's entry, looked at
// first on the next lookup.
struct Slot {
  // dict[key] for an exact dictionary, as PyDict_GetItem gives it.
  PyObject* item(PyObject* dict, PyObject* key) const;
  mutable DictMemo memo;
  mutable bool in_builtins = false;  // a function's global found in its builtins
  mutable DictMemo absence;          // the globals' lookup that found it not there
};

// What one name must be.
class Expect {
 public:
  // A function with the twin's code and defaults.  Found as a function's
  // global, it must also share that function's namespace.
  static Expect twin_function(const Ref Library::*module, const char* name);
  // A class whose namespace is its twin's, with the functions' namespace
  // that of the function it was found from.
  static Expect twin_class(const Ref Library::*module, const char* name);
  // A function a decorator made from the twin's function (OwnDecorated),
  // found as a global of a function that shares the undecorated one's
  // namespace; the wrapper runs with the interpreter's own builtins.
  static Expect twin_decorated(const Ref Library::*module, const char* name);
  // The same value as the twin module's name of the same name: equal, of
  // the same exact type (a constant such as stat.S_IFDIR).
  static Expect twin_value(const Ref Library::*module, const char* name);
  // The builtin function `name` of the C module `module`.
  static Expect builtin(const char* module, const char* name);
  // Exactly this object.
  static Expect object(PyObject* value);
  // An exact byte string of this text.
  static Expect text(const char* value);
  // The very object another path of the same table found.
  static Expect same_as(const char* path);
  // Whatever `test` accepts (given the value and the operation's function).
  static Expect test(bool (*test)(PyObject* value, PyObject* operation));
  // Anything at all, only looked up: a step on the way to other names.
  static Expect present();
  // For "__builtins__": the interpreter's own builtins (anything else puts
  // the code in restricted mode).  A function found in another namespace
  // than the one it was found from is checked for this by itself.
  static Expect own_builtins();

  // Whether `value`, found from `from` (what the previous step found),
  // is what this expects.
  bool accepts(PyObject* value, PyObject* from, PyObject* operation,
               const std::vector<PyObject*>& found) const;

 private:
  enum class Kind { kTwinFunction, kTwinClass, kTwinDecorated, kTwinValue, kBuiltin, kObject, kText, kSameAs,
                    kTest, kPresent, kOwnBuiltins };
  Expect(Kind kind) : kind_(kind) {}

  friend class Reach;
  Kind kind_;
  const Ref Library::*module_ = nullptr;
  const char* name_ = nullptr;  // the twin's, the builtin's, the text, the other path
  const char* module_name_ = nullptr;  // the builtin's C module
  PyObject* object_ = nullptr;
  mutable PyObject* twin_value_ = nullptr;  // the twin module's value, once looked up
  mutable PyObject* builtin_seen_ = nullptr;  // the builtin last accepted, held
  bool (*test_)(PyObject*, PyObject*) = nullptr;
  OwnFunction* function_ = nullptr;  // shared by every table that names it
  OwnClass* class_ = nullptr;
  OwnDecorated* decorated_ = nullptr;
  int same_as_ = -1;           // index of the other path's node
};

struct Need {
  const char* path;  // "" is the operation's function itself
  Expect expect;
  // The interpreter versions (PY_VERSION_HEX) whose code reaches the name:
  // from `since`, before `until`.
  unsigned long since = 0, until = ~0UL;
};

class Reach {
 public:
  // `codec`: the codec name the operation encodes with, or nullptr; its
  // encoder must already be in the interpreter's codec cache (a lookup the
  // operation would make for itself) and be the interpreter's ASCII one,
  // and the default encoding ASCII.
  // `depth`: how far the interpreter's own call chain goes below the call,
  // in the recursion limit's units.
  Reach(std::initializer_list<Need> needs, const char* codec, int depth);

  // Whether the equivalent may stand in for `operation` (a function) now.
  // Throws HostError, with that exception pending, only when loading the
  // twins meets an exception that must stop the run (KeyboardInterrupt,
  // SystemExit).
  bool allows(PyObject* operation) const;

  // After allows() said yes: what `path` (one of the table's) found.
  // Borrowed; valid for the length of the call.
  PyObject* found(const char* path) const;

 private:
  struct Node {
    int parent;        // -1 for the operation itself
    PyObject* key;     // this step's name, interned; held for ever
    std::string path;  // the whole path, for found()
    Expect expect;
    Slot slot;
  };
  int index_of(const std::string& path) const;
  int node_for(const std::string& path);

  std::vector<Node> nodes_;
  const char* codec_;
  int depth_;
  mutable std::vector<PyObject*> found_;
};

// Room left under the recursion limit from the current depth.
int recursion_room();

// Whether an interrupt (SIGINT) is waiting for the interpreter to raise
// it.  Looking leaves it waiting.
bool interrupt_pending();

// Whether the thread runs a profile or trace function, or anything else
// watches the interpreter's code run (host/interpreter.h).
bool thread_traced();

}  // namespace corvane::native
