// What the native equivalents read of the interpreter itself, whichever C
// API the module is built for: its builtins, the state of the thread that
// would run its code, its standard library's sources, and the plain texts
// and numbers its tables compare.  None of these raises or leaves an
// exception pending: a failure reads as "no" (nullptr, false, an empty Ref).
#pragma once

#include <Python.h>

#include <string>

#include "host/ref.h"

namespace corvane {

// The interpreter's own builtins dictionary.  Borrowed.
PyObject* interpreter_builtins();

// The builtins dictionary the frames of `function` (a Python function) run
// with: taken from its namespace's __builtins__ (a module counts by its
// dictionary) on 2.7 and 3.9, fixed when it was made from 3.10 on.
// Borrowed; nullptr when it has none (restricted mode on 2.7).
PyObject* function_builtins(PyObject* function);

// Where a lookup of one key found it the last time: on 2.7 the entry of
// the dictionary's table; on 3 the dictionary, its version tag (which every
// change of a dictionary changes, and no two states share) and the value
// it gave then, absence included.
struct DictMemo {
  Py_ssize_t entry = -1;
  const void* dict = nullptr;  // compared only, never followed
  unsigned long long version = 0;
  PyObject* value = nullptr;  // borrowed: `dict` holds it while at `version`
};

// dict[key] for an exact dictionary, as PyDict_GetItem gives it, answered
// from `*memo` when that still holds and otherwise asked of the dictionary
// (and `*memo` updated for the next time).  Looking runs no code of a
// key's own.  Borrowed.
PyObject* dict_item_remembered(PyObject* dict, PyObject* key, DictMemo* memo);

// dict[key], as PyDict_GetItem gives it, looked for first in the entry
// where a recent lookup of the same key in the same dictionary found it,
// when the dictionary holds string keys alone (so that its own lookup would
// have run no code either).  Borrowed.
PyObject* dict_item_cached(PyObject* dict, PyObject* key);

// A function's keyword-only defaults (a dictionary), nullptr when it has
// none (always on 2.7).  Borrowed.
PyObject* keyword_defaults(PyObject* function);

// Whether anything watches the interpreter's code run in a way a native
// equivalent would change: a profile or trace function on this thread, an
// audit hook (3), a monitoring tool (3.12 on), a replaced frame evaluator.
bool interpreter_observed();

// Room left under the recursion limit from the current depth, in the
// limit's units.
int recursion_room();

// Whether `live` is the builtin function `name` of the C module `module`
// (for example "posix", "_stat"), not a replacement.
bool is_builtin_function(PyObject* live, const char* module, const char* name);

// Whether every builtin function and builtin class in the interpreter's
// builtins is its own under its own name: a C function of the builtins
// module whose name is the key (on 3 `open` is io's), a static type whose
// name is the key (on 2.7 an exception's, in module `exceptions`) or whose
// alias it is (`bytes` on 2.7, `IOError` and `EnvironmentError` on 3).
// Values of other kinds are not asked about (Python code, which a caller
// watches for itself); neither is `__import__`, which the private copies'
// load puts aside.
bool builtins_own_by_name();

// An exact str (a byte string on 2.7).
bool is_exact_text(PyObject* value);

// An exact str of exactly this ASCII text.
bool is_text(PyObject* value, const char* text);

// The length of an exact str, and its character at `index` (a byte on 2.7),
// as the path equivalents scan them.
Py_ssize_t text_length(PyObject* text);
unsigned long text_char(PyObject* text, Py_ssize_t index);

// directory + "/" + name, two exact strs, as one new str; empty when out of
// memory (nothing pending).
Ref text_joined_by_slash(PyObject* directory, PyObject* name);

// The builtin map where it is a class (3); nullptr on 2.7, where it is a
// function no path table names.  Borrowed.
PyObject* map_class();

// The text of an exact str (UTF-8 on 3), valid while it lives; nullptr for
// anything else.
const char* text_chars(PyObject* value);

// An interned str of this ASCII text, a new reference; nullptr only when
// out of memory.
PyObject* new_interned_text(const char* text);

// Whether two values are the same plain constant: exact ints of one value
// or exact strs of one text.
bool same_constant(PyObject* a, PyObject* b);

// Whether the running interpreter is the very version whose library the
// equivalents' tables describe: 2.7.18 on 2.7, the 3.N the module was built
// for on 3.
bool runs_described_version();

// The directory of the interpreter's own standard library sources (its
// installation's, also under a virtual environment).  Empty when unknown.
std::string library_directory();

// The code of the library source <path>: from the interpreter's compiled
// file of it when that was compiled from the source as it stands (the
// interpreter's own test: its magic number and the source's modification
// time), else compiled here.  Empty when the source cannot be read or
// compiled, with the compiler's exception pending in the latter case.
Ref library_module_code(const std::string& path);

// Runs module code in `globals`: true when its body completed.  On failure
// the pending exception is set.
bool run_module_code(PyObject* code, PyObject* globals);

// Whether the interpreter encodes text with `codec` through its own ASCII
// encoder, with nothing of the codec registry's replaceable parts on the
// way (2.7; on 3 a codec is a Python object: see cached_codec).
bool own_ascii_codec(const char* codec);

// What the interpreter's codec registry holds for the normalised codec name
// `key` (the name as the registry keeps it: lower case, "_" for "-"), when
// it has looked the codec up before: a later lookup answers with it and
// asks no search function.  Borrowed; nullptr when it holds nothing.
PyObject* cached_codec(const char* key);

// The salt the interpreter's own parsers give expat's hash tables (the
// C accelerator's XMLParser on 3).
unsigned long expat_hash_salt();

// Whether nothing can change the attributes of class `type`: a static
// type, or one made immutable (3.10 on).
bool type_is_immutable(PyTypeObject* type);

}  // namespace corvane
