#include "native/own.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <algorithm>
#include <exception>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/interpreter.h"
#include "native/native.h"

#include <frameobject.h>  // PyFrame_GetBack before 3.11
#include <sys/stat.h>

namespace corvane::native {
namespace {

// Sets the pending exception aside for the length of a check and drops
// whatever the check itself raised.
class QuietScope {
 public:
  QuietScope() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~QuietScope() {
    PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
  }

 private:
  PyObject *type_, *value_, *traceback_;
};

// What the load puts aside: the __import__ installed in __builtin__, and
// the namespaces of the private copies, whose imports alone it answers.
struct Loading {
  PyObject* installed_import = nullptr;  // borrowed: held by Restore below
  std::vector<PyObject*> private_namespaces;
  std::vector<std::pair<std::string, PyObject*>> copies;  // by name, held by the Library
  // What the load may run (LoadWatch): the copies' code, and library code
  // found to be the interpreter's own, held while the load lasts.
  std::vector<Ref> codes;
  std::unordered_set<PyObject*> code_set;  // the same, to look up
  std::vector<std::pair<std::string, Ref>> library_files;  // each file's code, read once
  bool refused = false;  // code of another kind was about to run
};

// The one module a copy's import is refused: ElementTree's C accelerator,
// whose factories would otherwise be the private copy's for every later
// parse of the run.
constexpr const char* kRefusedImport = "_elementtree";
Loading loading;

// __import__ while the private copies load.  Their imports get the module
// already loaded under the name the import would resolve to, else
// ImportError, as for a module that is not there: loading them asks no
// finder, no hook and no replacement of __builtin__.__import__ anything the
// run itself has not.  Any other import (a signal handler's) goes to the
// installed __import__ as it would have.
PyObject* import_for_loading(PyObject* args, PyObject* kwargs) {
  PyObject* importer_globals = PyTuple_Size(args) > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
  if (std::find(loading.private_namespaces.begin(), loading.private_namespaces.end(),
                importer_globals) == loading.private_namespaces.end())
    return PyObject_Call(loading.installed_import, args, kwargs);
  static const char* keywords[] = {"name", "globals", "locals", "fromlist", "level", nullptr};
  const char* name;
  PyObject *globals = nullptr, *locals = nullptr, *from_list = nullptr;
  int level = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|OOOi:__import__",
                                   const_cast<char**>(keywords), &name, &globals,
                                   &locals, &from_list, &level))
    return nullptr;
  std::string absolute = name;
  if (level > 0) {
    // Relative to the package of the importing module (which is no package).
    PyObject* importer = globals && PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
    const char* importer_text = text_chars(importer);
    std::string package = importer_text ? importer_text : "";
    for (int i = 0; i < level && !package.empty(); ++i) {
      size_t dot = package.rfind('.');
      package.erase(dot == std::string::npos ? 0 : dot);
    }
    absolute = *name ? package + "." + name : package;
  }
  if (absolute == kRefusedImport) {
    PyErr_Format(PyExc_ImportError, "No module named %s", name);
    return nullptr;
  }
  for (const auto& [copied, module] : loading.copies)
    if (absolute == copied && absolute.find('.') == std::string::npos) {
      Py_INCREF(module);
      return module;
    }
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* module = PyDict_GetItemString(modules, absolute.c_str());
  // `import a.b` gives `a`; with a from-list, `a.b` itself.
  bool whole = from_list && PyObject_IsTrue(from_list) == 1;
  if (module && module != Py_None && !whole && absolute.find('.') != std::string::npos)
    module = PyDict_GetItemString(modules, absolute.substr(0, absolute.find('.')).c_str());
  if (!module || module == Py_None) {
    PyErr_Format(PyExc_ImportError, "No module named %s", name);
    return nullptr;
  }
  Py_INCREF(module);
  return module;
}

PyObject* private_import(PyObject*, PyObject* args, PyObject* kwargs) {
  // Called from the interpreter's C frames, which no C++ exception may cross.
  try {
    return import_for_loading(args, kwargs);
  } catch (const std::exception&) {
    return PyErr_NoMemory();
  }
}

// The cast is the C API's own convention for METH_KEYWORDS functions.
PyMethodDef private_import_def = {"__import__",
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(private_import)),
                                  METH_VARARGS | METH_KEYWORDS, nullptr};

// The code objects a frame runs and the code nested in it.
PyCodeObject* code_of(PyObject* code) { return reinterpret_cast<PyCodeObject*>(code); }

void add_nested(PyObject* code, std::vector<Ref>* into) {
  into->push_back(Ref::borrow(code));
  PyObject* constants = code_of(code)->co_consts;
  for (Py_ssize_t i = 0; constants && i < PyTuple_GET_SIZE(constants); ++i)
    if (PyCode_Check(PyTuple_GET_ITEM(constants, i))) add_nested(PyTuple_GET_ITEM(constants, i), into);
}

void hold(PyObject* code) {
  if (loading.code_set.insert(code).second) loading.codes.push_back(Ref::borrow(code));
}

bool held(PyObject* code) { return loading.code_set.count(code) != 0; }

// Whether `code` is what the interpreter's own library file it names
// compiles to: a file of the standard library itself (not of its
// site-packages), read as the interpreter reads it, holding code equal to
// it (same instructions, constants and names) at its line.
bool library_code(PyObject* code, const std::string& library) {
  const char* file = text_chars(code_of(code)->co_filename);
  if (!file) return false;
  std::string path = file;
  // A module frozen into the interpreter (3.11 on) was compiled from its
  // library file: <frozen a.b> is a/b.py (or a package's __init__.py).
  if (path.compare(0, 8, "<frozen ") == 0 && path.back() == '>') {
    std::string dotted = path.substr(8, path.size() - 9);
    std::replace(dotted.begin(), dotted.end(), '.', '/');
    path = library + "/" + dotted + ".py";
    struct stat status;
    if (stat(path.c_str(), &status) != 0) path = library + "/" + dotted + "/__init__.py";
  }
  if (path.compare(0, library.size() + 1, library + "/") != 0 ||
      path.find("/site-packages/") != std::string::npos ||
      path.find("/dist-packages/") != std::string::npos)
    return false;
  PyObject* whole = nullptr;
  for (const auto& [name, compiled] : loading.library_files)
    if (name == path) whole = compiled.get();
  if (!whole) {
    Ref compiled = library_module_code(path);
    PyErr_Clear();
    if (!compiled) return false;
    whole = compiled.get();
    loading.library_files.emplace_back(path, std::move(compiled));
  }
  std::vector<Ref> nested;
  add_nested(whole, &nested);
  for (const Ref& candidate : nested)
    if (code_of(candidate.get())->co_firstlineno == code_of(code)->co_firstlineno &&
        PyObject_RichCompareBool(candidate.get(), code, Py_EQ) == 1)
      return true;
  PyErr_Clear();
  return false;
}

// The frame's code and its caller's code, borrowed (the frames hold them).
PyObject* frame_code(PyFrameObject* frame) {
#if PY_MAJOR_VERSION < 3
  return reinterpret_cast<PyObject*>(frame->f_code);
#else
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  return code.get();
#endif
}

PyObject* caller_code(PyFrameObject* frame) {
#if PY_MAJOR_VERSION < 3
  return frame->f_back ? frame_code(frame->f_back) : nullptr;
#else
  Ref back = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
  return back ? frame_code(reinterpret_cast<PyFrameObject*>(back.get())) : nullptr;
#endif
}

// Whether the frame about to run is one the load may run: the copies' own
// code, the library's own code they call (collections.namedtuple and
// functools.wraps on 3), and code such library code compiled from a string
// of its own making (namedtuple's) and runs at once.
bool may_run(PyFrameObject* frame, const std::string& library) {
  PyObject* code = frame_code(frame);
  if (held(code)) return true;
  bool own = library_code(code, library);
  if (!own && is_text(code_of(code)->co_filename, "<string>")) {
    PyObject* caller = caller_code(frame);
    own = caller && held(caller);
  }
  if (!own) return false;
  hold(code);
  return true;
}

// The code of the Python functions installed as signal handlers, as the
// signal module's own getsignal gives them: a handler that runs while the
// copies load is the signal's call, not the load's.
std::vector<Ref> signal_handler_codes() {
  std::vector<Ref> codes;
  PyObject* signal = PyDict_GetItemString(PyImport_GetModuleDict(),
                                          PY_MAJOR_VERSION >= 3 ? "_signal" : "signal");
  PyObject* getsignal = module_attribute(signal, "getsignal");
  PyObject* count = module_attribute(signal, "NSIG");
  if (!is_builtin_function(getsignal, PY_MAJOR_VERSION >= 3 ? "_signal" : "signal", "getsignal") ||
      !count)
    return codes;
  long signals = PyLong_AsLong(count);
  for (long number = 1; number < signals; ++number) {
    Ref handler = Ref::steal(PyObject_CallFunction(getsignal, const_cast<char*>("l"), number));
    PyObject* function = handler.get();
    if (function && PyMethod_Check(function)) function = PyMethod_GET_FUNCTION(function);
    if (function && PyFunction_Check(function))
      codes.push_back(Ref::borrow(PyFunction_GET_CODE(function)));
  }
  PyErr_Clear();
  return codes;
}

// Watches the load as a profile function sees every call: a Python frame
// that is none of the above (a replacement of a builtin, of a library
// function, a module's __getattr__, a method of a replaced class) is
// stopped before its first instruction, and so is every call after it, so
// that nothing of it runs and the load fails.  Calls of C functions run;
// whatever Python code they call is a frame of its own, asked in turn.  A
// signal handler runs unwatched, with all it calls, as it would have run
// on the interpreter's own path.
class LoadWatch {
 public:
  explicit LoadWatch(const std::string& library) {
    library_ = &library;
    handlers_ = signal_handler_codes();
    handling_ = nullptr;
    loading.refused = false;
    PyEval_SetProfile(&LoadWatch::event, nullptr);
  }
  ~LoadWatch() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyEval_SetProfile(nullptr, nullptr);
    PyErr_Restore(type, value, traceback);
    handlers_.clear();
    loading.code_set.clear();
    loading.codes.clear();
    loading.library_files.clear();
  }
  LoadWatch(const LoadWatch&) = delete;
  LoadWatch& operator=(const LoadWatch&) = delete;

 private:
  static int event(PyObject*, PyFrameObject* frame, int what, PyObject*) {
    if (handling_) {
      if (what == PyTrace_RETURN && frame == handling_) handling_ = nullptr;
      return 0;
    }
    if (what != PyTrace_CALL && what != PyTrace_C_CALL) return 0;
    if (what == PyTrace_CALL)
      for (const Ref& handler : handlers_)
        if (frame_code(frame) == handler.get()) {
          handling_ = frame;
          return 0;
        }
    if (!loading.refused) {
      if (what == PyTrace_C_CALL) return 0;
      try {
        if (may_run(frame, *library_)) return 0;
      } catch (const std::exception&) {
      }
      loading.refused = true;
    }
    PyErr_SetString(PyExc_RuntimeError, "not the interpreter's own code");
    return -1;
  }
  static const std::string* library_;
  static std::vector<Ref> handlers_;
  static PyFrameObject* handling_;  // the handler's frame while it runs
};

const std::string* LoadWatch::library_ = nullptr;
std::vector<Ref> LoadWatch::handlers_;
PyFrameObject* LoadWatch::handling_ = nullptr;

// Executes <library>/<file> into a new namespace named `name`.
Ref execute_privately(const std::string& library, const char* file, const char* name,
                      PyObject* builtins) {
  Ref code = library_module_code(library + "/" + file);
  if (!code) return Ref();
  Ref globals = Ref::steal(PyDict_New());
  Ref module_name = Ref::steal(new_interned_text(name));
  if (!globals || !module_name ||
      PyDict_SetItemString(globals.get(), "__name__", module_name.get()) < 0 ||
      PyDict_SetItemString(globals.get(), "__builtins__", builtins) < 0)
    return Ref();
  std::vector<Ref> nested;
  add_nested(code.get(), &nested);
  for (const Ref& c : nested) hold(c.get());
  loading.private_namespaces.push_back(globals.get());
  bool ran = run_module_code(code.get(), globals.get());
  loading.private_namespaces.pop_back();
  // A stop the body caught is still a stop.
  if (!ran || loading.refused) return Ref();
  return globals;
}

// Whether the pending exception is one a failed load may simply drop.
bool ordinary_failure() { return PyErr_ExceptionMatches(PyExc_Exception); }

Library* load_library() {
  // Another version keeps every operation with the interpreter.
  if (!runs_described_version()) return nullptr;
  // The library the interpreter itself was started with.
  std::string library = library_directory();
  if (library.empty()) return nullptr;
  // The copies run with the interpreter's own builtins (other builtins
  // would put them in restricted mode), with the private import in place
  // of __builtin__.__import__ for as long as they load.
  // A builtin the bodies look up and call must be the interpreter's own:
  // one replaced by other C code would run unseen, and the copies would not
  // be what the interpreter's own library makes.  Python code in their
  // place is stopped by the watch below.
  if (!builtins_own_by_name()) return nullptr;
  PyObject* builtins = interpreter_builtins();  // borrowed
  Ref installed_import = Ref::borrow(PyDict_GetItemString(builtins, "__import__"));
  Ref import = Ref::steal(PyCFunction_NewEx(&private_import_def, nullptr, nullptr));
  if (!installed_import || !import ||
      PyDict_SetItemString(builtins, "__import__", import.get()) < 0)
    return nullptr;
  struct Restore {
    PyObject* builtins;
    PyObject* import;
    ~Restore() {
      // Past an exception that stops the run, which stays as it is.
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      PyDict_SetItemString(builtins, "__import__", import);
      PyErr_Restore(type, value, traceback);
      loading.installed_import = nullptr;
    }
  } restore{builtins, installed_import.get()};
  loading.installed_import = installed_import.get();

  auto* l = new Library;  // kept for the life of the process
  struct {
    Ref Library::*module;
    const char* file;
    const char* name;
    unsigned long since = 0, until = ~0UL;  // the interpreters (PY_VERSION_HEX) it is loaded on
  } const sources[] = {
      {&Library::stat, "stat.py", "stat"},
      {&Library::genericpath, "genericpath.py", "genericpath"},
      {&Library::posixpath, "posixpath.py", "posixpath"},
      {&Library::shutil, "shutil.py", "shutil"},
      // In the order their imports need them.
      {&Library::abc, "abc.py", "abc", 0x03000000},
      {&Library::contextlib, "contextlib.py", "contextlib", 0x03000000},
      {&Library::codecs, "codecs.py", "codecs", 0x03000000},
      {&Library::encodings_ascii, "encodings/ascii.py", "encodings.ascii", 0x03000000},
      {&Library::elementpath, "xml/etree/ElementPath.py", "xml.etree.ElementPath", 0, 0x03000000},
      {&Library::etree, "xml/etree/ElementTree.py", "xml.etree.ElementTree"},
  };
  struct Forget {
    ~Forget() { loading.copies.clear(); }
  } forget;
  LoadWatch watch(library);
  for (const auto& source : sources) {
    if (PY_VERSION_HEX < source.since || PY_VERSION_HEX >= source.until) continue;
    l->*source.module = execute_privately(library, source.file, source.name, builtins);
    Ref module = l->*source.module ? Ref::steal(PyModule_New(source.name)) : Ref();
    if (!module || PyDict_Update(PyModule_GetDict(module.get()), (l->*source.module).get()) < 0) {
      delete l;
      if (PyErr_Occurred() && !ordinary_failure()) throw HostError();
      return nullptr;
    }
    loading.copies.emplace_back(source.name, module.get());
    l->modules.push_back(std::move(module));
  }
  return l;
}

// Defaults equal item by item, types included (0 is not False here).
bool same_defaults(PyObject* live, PyObject* twin) {
  if (!live || !twin) return live == twin;
  if (!PyTuple_CheckExact(live) || PyTuple_GET_SIZE(live) != PyTuple_GET_SIZE(twin)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(twin); ++i) {
    PyObject* a = PyTuple_GET_ITEM(live, i);
    PyObject* b = PyTuple_GET_ITEM(twin, i);
    if (Py_TYPE(a) != Py_TYPE(b) || PyObject_RichCompareBool(a, b, Py_EQ) != 1) return false;
  }
  return true;
}

// Keyword-only defaults likewise, name by name.
bool same_keyword_defaults(PyObject* live, PyObject* twin) {
  if (!live || !twin) return live == twin;
  if (!PyDict_CheckExact(live) || PyDict_Size(live) != PyDict_Size(twin)) return false;
  Py_ssize_t position = 0;
  PyObject *name, *expected;
  while (PyDict_Next(twin, &position, &name, &expected)) {
    PyObject* value = PyDict_GetItem(live, name);
    if (!value || Py_TYPE(value) != Py_TYPE(expected) ||
        PyObject_RichCompareBool(value, expected, Py_EQ) != 1)
      return false;
  }
  return true;
}

// Whether a function's closure is only the __class__ cell of a method that
// calls super(): holding `owner`, or none at all.
bool closure_of(PyObject* function, PyObject* owner) {
  PyObject* closure = reinterpret_cast<PyFunctionObject*>(function)->func_closure;
  if (!closure) return true;
  if (!owner || !PyTuple_CheckExact(closure)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
    PyObject* cell = PyTuple_GET_ITEM(closure, i);
    if (!PyCell_Check(cell) || PyCell_GET(cell) != owner) return false;
  }
  return true;
}

// `owner`, `twin_owner`: the classes of a method and of its twin.
bool same_function(PyObject* live, PyObject* twin, PyObject* globals, PyObject* owner = nullptr,
                   PyObject* twin_owner = nullptr) {
  if (!PyFunction_Check(live)) return false;
  auto* f = reinterpret_cast<PyFunctionObject*>(live);
  auto* t = reinterpret_cast<PyFunctionObject*>(twin);
  if ((globals && f->func_globals != globals) || !closure_of(live, owner) ||
      !closure_of(twin, twin_owner) || !f->func_closure != !t->func_closure)
    return false;
  return PyObject_RichCompareBool(f->func_code, t->func_code, Py_EQ) == 1 &&
         same_defaults(f->func_defaults, t->func_defaults) &&
         same_keyword_defaults(keyword_defaults(live), keyword_defaults(twin));
}

}  // namespace

namespace {
bool library_tried = false;
const Library* library = nullptr;
}  // namespace

const Library* Library::get() {
  if (library_tried) return library;
  // Under a profile or trace function the load would be watched (and the
  // watch would replace it): tried again on a later call.
  if (interpreter_observed()) return nullptr;
  library = load_library();  // throws, leaving `library_tried` false, for a stop
  PyErr_Clear();
  library_tried = true;
  return library;
}

PyObject* interned(const char* text) {
  // The texts are literals: a slot per address in front of the table keeps
  // the checks' lookups to one comparison.
  static std::pair<const char*, PyObject*> recent[256];
  auto& slot = recent[(reinterpret_cast<uintptr_t>(text) >> 3) & 255];
  if (slot.first == text) return slot.second;
  static std::unordered_map<const char*, PyObject*> strings;  // held for ever
  auto found = strings.find(text);
  if (found != strings.end()) {
    slot = *found;
    return found->second;
  }
  PyObject* s = new_interned_text(text);
  if (!s) return nullptr;
  strings.emplace(text, s);
  slot = {text, s};
  return s;
}

PyObject* global(PyObject* globals, const char* name) {
  PyObject* key = interned(name);
  if (!key || !globals || !PyDict_CheckExact(globals)) return nullptr;
  if (PyObject* value = PyDict_GetItem(globals, key)) return value;
  PyObject* builtins = PyDict_GetItem(globals, interned("__builtins__"));
  if (builtins && PyModule_CheckExact(builtins)) builtins = PyModule_GetDict(builtins);
  if (!builtins || !PyDict_CheckExact(builtins)) return nullptr;
  return PyDict_GetItem(builtins, key);
}

PyObject* module_attribute(PyObject* module, const char* name) {
  if (!module || !PyModule_CheckExact(module)) return nullptr;
  PyObject* key = interned(name);
  return key ? PyDict_GetItem(PyModule_GetDict(module), key) : nullptr;
}

namespace {

// One check per twin, kept where it was made (the tables hold pointers).
template <typename Check>
struct Checks {
  struct Entry {
    const Ref Library::*module;
    std::string name;  // a copy: a base's name is its twin's, which a release frees
    Check check;
  };
  static std::list<Entry>& all() {
    static std::list<Entry> checks;
    return checks;
  }
  // Each check as new, holding nothing, where it is, named by the entry's
  // own copy of its name.
  static void forget() {
    for (Entry& entry : all()) entry.check = Check(entry.module, entry.name.c_str());
  }
};

template <typename Check>
Check& check_of(const Ref Library::*module, const char* name) {
  auto& checks = Checks<Check>::all();
  for (auto& entry : checks)
    if (entry.module == module && entry.name == name) return entry.check;
  checks.push_back({module, name, Check(module, name)});
  auto& made = checks.back();
  made.check = Check(module, made.name.c_str());  // named by what the entry keeps
  return made.check;
}

}  // namespace

void release() {
  Checks<OwnFunction>::forget();
  Checks<OwnClass>::forget();
  Checks<OwnDecorated>::forget();
  delete library;
  library = nullptr;
  library_tried = true;
}

OwnFunction& own_function(const Ref Library::*module, const char* name) {
  return check_of<OwnFunction>(module, name);
}

OwnClass& own_class(const Ref Library::*module, const char* name) {
  return check_of<OwnClass>(module, name);
}

bool is_builtin(PyObject* live, const char* module, const char* name) {
  return is_builtin_function(live, module, name);
}

PyObject* OwnFunction::twin() {
  if (twin_) return twin_.get();
  const Library* library = Library::get();
  if (!library) return nullptr;
  PyObject* function = PyDict_GetItemString((library->*module_).get(), name_);
  if (!function || !PyFunction_Check(function)) return nullptr;
  twin_ = Ref::borrow(function);
  return function;
}

bool OwnFunction::matches(PyObject* live, PyObject* globals) {
  if (!live || !PyFunction_Check(live)) return false;
  auto* f = reinterpret_cast<PyFunctionObject*>(live);
  if (f->func_closure || (globals && f->func_globals != globals)) return false;
  PyObject* t = twin();
  if (!t) return false;
  if (seen_code_ && f->func_code == seen_code_.get() && f->func_defaults == seen_defaults_.get()) {
    // Keyword-only defaults are a dictionary, which may change in place;
    // without them (always on 2.7) there is nothing to compare, and no
    // exception to set aside.
    PyObject* live_keywords = keyword_defaults(live);
    PyObject* twin_keywords = keyword_defaults(t);
    if (!live_keywords || !twin_keywords) return live_keywords == twin_keywords;
    QuietScope quiet;
    return same_keyword_defaults(live_keywords, twin_keywords);
  }
  QuietScope quiet;
  if (!same_function(live, t, globals)) return false;
  seen_code_ = Ref::borrow(f->func_code);
  seen_defaults_ = Ref::borrow(f->func_defaults);
  return true;
}

namespace {

// The twin module that holds `twin`, a class, under its name: the home its
// own-class check is kept under.  nullptr for a class of no twin module.
const Ref Library::*home_of(PyObject* twin, const char** name) {
  static const Ref Library::*const homes[] = {&Library::etree, &Library::abc,
                                              &Library::contextlib, &Library::codecs,
                                              &Library::encodings_ascii, &Library::shutil};
  const Library* library = Library::get();
  if (!library || !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(twin), Py_TPFLAGS_HEAPTYPE))
    return nullptr;
  PyObject* class_name = reinterpret_cast<PyHeapTypeObject*>(twin)->ht_name;
  *name = text_chars(class_name);  // the twin's, which lives for ever
  if (!*name) return nullptr;
  for (const Ref Library::*home : homes)
    if ((library->*home) && PyDict_GetItem((library->*home).get(), class_name) == twin)
      return home;
  return nullptr;
}

// The check standing for twin class `twin` met as a base or a metaclass of
// another: nullptr when the live one must be `twin` itself.
OwnClass* check_for(PyObject* twin) {
  const char* name;
  const Ref Library::*home = home_of(twin, &name);
  return home ? &own_class(home, name) : nullptr;
}

// What a static or class method wraps: compared in its place.
PyObject* wrapped(PyObject* method) {
  if (Py_TYPE(method) != &PyStaticMethod_Type && Py_TYPE(method) != &PyClassMethod_Type)
    return nullptr;
  PyObject* function = PyObject_GetAttrString(method, "__func__");
  Py_XDECREF(function);  // the method holds it
  return function;
}

}  // namespace

bool OwnClass::matches(PyObject* live, PyObject* globals) {
  if (!live || !PyType_Check(live)) return false;
  if (live == seen_.get() && unchanged(live, globals)) return true;
  if (!Library::get()) return false;
  QuietScope quiet;
  return verify(live, globals);
}

bool OwnClass::unchanged(PyObject* live, PyObject* globals) const {
  auto* type = reinterpret_cast<PyTypeObject*>(live);
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ||
      type->tp_version_tag != seen_version_ || reinterpret_cast<PyObject*>(Py_TYPE(live)) != seen_metaclass_)
    return false;
  // A base's change reaches this class's tag, its metaclass's does not.
  if (metaclass_ && (Py_TYPE(live)->tp_call != PyType_Type.tp_call ||
                     !metaclass_->matches(seen_metaclass_, nullptr)))
    return false;
  for (const OwnClass* base : bases_)
    if (!base->unchanged_methods()) return false;
  if (!globals) globals = seen_globals_;
  return unchanged_methods(globals);
}

bool OwnClass::unchanged_methods(PyObject* globals) const {
  if (!globals) globals = seen_globals_;
  for (const Method& method : methods_) {
    auto* f = reinterpret_cast<PyFunctionObject*>(method.function.get());
    if (f->func_code != method.code.get() || f->func_defaults != method.defaults.get() ||
        (globals && f->func_globals != globals) ||
        !same_keyword_defaults(keyword_defaults(method.function.get()),
                               method.twin_keyword_defaults.get()))
      return false;
  }
  return true;
}

bool OwnClass::verify(PyObject* live, PyObject* globals) {
  seen_ = Ref();
  methods_.clear();
  bases_.clear();
  const Library* library = Library::get();
  if (!library) return false;
  if (!twin_) {
    PyObject* twin = PyDict_GetItemString((library->*module_).get(), name_);
    if (!twin || !PyType_Check(twin)) return false;
    twin_ = Ref::borrow(twin);
  }
  auto* type = reinterpret_cast<PyTypeObject*>(live);
  auto* twin = reinterpret_cast<PyTypeObject*>(twin_.get());
  // The same bases and, past the class itself, the same method resolution.
  if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !type->tp_mro ||
      PyTuple_GET_SIZE(type->tp_bases) != PyTuple_GET_SIZE(twin->tp_bases) ||
      PyTuple_GET_SIZE(type->tp_mro) != PyTuple_GET_SIZE(twin->tp_mro))
    return false;
  std::vector<const OwnClass*> bases;
  // A twin module's class in the twin's place: its own check, methods with
  // this class's namespace when it is of the same module.
  auto corresponds = [&](PyObject* live_class, PyObject* twin_class, bool base) {
    if (live_class == twin_class) return true;
    OwnClass* check = check_for(twin_class);
    if (!check || !check->matches(live_class, check->module_ == module_ ? globals : nullptr))
      return false;
    if (base) bases.push_back(check);
    return true;
  };
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(twin->tp_bases); ++i)
    if (!corresponds(PyTuple_GET_ITEM(type->tp_bases, i), PyTuple_GET_ITEM(twin->tp_bases, i), false))
      return false;
  for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(twin->tp_mro); ++i)
    if (!corresponds(PyTuple_GET_ITEM(type->tp_mro, i), PyTuple_GET_ITEM(twin->tp_mro, i), true))
      return false;
  // The metaclass: type, or a twin module's own that calls a class as type does.
  PyObject* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(live));
  PyObject* twin_metaclass = reinterpret_cast<PyObject*>(Py_TYPE(twin_.get()));
  OwnClass* metaclass_check = nullptr;
  if (metaclass != twin_metaclass) {
    metaclass_check = check_for(twin_metaclass);
    if (!metaclass_check || !metaclass_check->matches(metaclass, nullptr)) return false;
  }
  if (metaclass != reinterpret_cast<PyObject*>(&PyType_Type) &&
      Py_TYPE(live)->tp_call != PyType_Type.tp_call)
    return false;

  PyObject* names = type->tp_dict;
  if (PyDict_Size(names) != PyDict_Size(twin->tp_dict)) return false;
  Py_ssize_t position = 0;
  PyObject *key, *expected;
  std::vector<Method> methods;
  PyObject* methods_globals = globals;
  while (PyDict_Next(twin->tp_dict, &position, &key, &expected)) {
    PyObject* value = PyDict_GetItem(names, key);
    if (!value || Py_TYPE(value) != Py_TYPE(expected)) return false;
    if (PyObject* twin_function = wrapped(expected)) {
      // A static or class method: what it wraps stands in its place.
      value = wrapped(value);
      expected = twin_function;
      if (!value) return false;
      if (!PyFunction_Check(expected)) {
        if (value != expected) return false;
        continue;
      }
    }
    if (PyFunction_Check(expected)) {
      if (!methods_globals && PyFunction_Check(value)) methods_globals = PyFunction_GET_GLOBALS(value);
      if (!same_function(value, expected, methods_globals, live, twin_.get())) return false;
      auto* f = reinterpret_cast<PyFunctionObject*>(value);
      methods.push_back({Ref::borrow(value), Ref::borrow(f->func_code),
                         Ref::borrow(f->func_defaults), Ref::borrow(keyword_defaults(expected))});
    } else if (is_text(key, "__dict__") || is_text(key, "__weakref__") ||
               is_text(key, "_abc_impl")) {
      // The class's own attribute descriptors, and an abstract class's
      // registry (its isinstance cache): of the same kind is all that can
      // match.
    } else if (PyObject_RichCompareBool(value, expected, Py_EQ) != 1) {
      return false;
    }
  }
  // A version tag, so that the next check is one comparison; without one
  // (tags exhausted) every check is made in full.
  _PyType_Lookup(type, interned("__init__"));
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return true;
  seen_ = Ref::borrow(live);
  seen_version_ = type->tp_version_tag;
  seen_metaclass_ = metaclass;
  seen_globals_ = globals ? nullptr : methods_globals;
  metaclass_ = metaclass_check;
  methods_ = std::move(methods);
  bases_ = std::move(bases);
  return true;
}

OwnDecorated& own_decorated(const Ref Library::*module, const char* name) {
  return check_of<OwnDecorated>(module, name);
}

bool OwnDecorated::matches(PyObject* live, PyObject* globals) {
  if (!live || !PyFunction_Check(live)) return false;
  auto* f = reinterpret_cast<PyFunctionObject*>(live);
  PyObject* closure = f->func_closure;
  if (!closure || !PyTuple_CheckExact(closure) || PyTuple_GET_SIZE(closure) != 1 ||
      !PyCell_Check(PyTuple_GET_ITEM(closure, 0)))
    return false;
  PyObject* cell = PyCell_GET(PyTuple_GET_ITEM(closure, 0));
  if (!cell || !PyFunction_Check(cell)) return false;
  auto* inner = reinterpret_cast<PyFunctionObject*>(cell);
  if (inner->func_closure || inner->func_globals != globals) return false;
  // The same wrapper of the same function as last time, neither changed.
  if (live == seen_.get() && f->func_code == seen_code_.get() && cell == seen_cell_.get() &&
      inner->func_code == seen_cell_code_.get() && !f->func_defaults && !inner->func_defaults &&
      !keyword_defaults(live) && !keyword_defaults(cell))
    return true;
  seen_ = Ref();
  const Library* library = Library::get();
  if (!library) return false;
  PyObject* twin = PyDict_GetItemString((library->*module_).get(), name_);
  if (!twin || !PyFunction_Check(twin)) return false;
  PyObject* twin_closure = reinterpret_cast<PyFunctionObject*>(twin)->func_closure;
  if (!twin_closure || PyTuple_GET_SIZE(twin_closure) != 1) return false;
  PyObject* twin_cell = PyCell_GET(PyTuple_GET_ITEM(twin_closure, 0));
  QuietScope quiet;
  if (!twin_cell || !PyFunction_Check(twin_cell) ||
      PyObject_RichCompareBool(f->func_code, reinterpret_cast<PyFunctionObject*>(twin)->func_code, Py_EQ) != 1 ||
      f->func_defaults || keyword_defaults(live) ||
      reinterpret_cast<PyFunctionObject*>(twin)->func_defaults ||
      !same_function(cell, twin_cell, globals) || inner->func_defaults || keyword_defaults(cell))
    return false;
  seen_ = Ref::borrow(live);
  seen_code_ = Ref::borrow(f->func_code);
  seen_cell_ = Ref::borrow(cell);
  seen_cell_code_ = Ref::borrow(inner->func_code);
  return true;
}

}  // namespace corvane::native
