#include "native/reach.h"

#include <cstring>

namespace corvane::native {

// dict[key] for an exact dictionary, as PyDict_GetItem gives it, through
// the entry where the key was found the last time: a dictionary holds a
// key object in one entry at most, so an entry of its current table that
// holds this very key holds its value.  Otherwise (first use, the table
// remade, the key gone or moved) the dictionary is asked, and the entry
// found again for the next time.  Looking runs no code of a key's own.
PyObject* Slot::item(PyObject* dict, PyObject* key) const {
#if PY_MAJOR_VERSION < 3
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (index >= 0 && index <= d->ma_mask) {
    PyDictEntry* entry = &d->ma_table[index];
    if (entry->me_key == key && entry->me_value) return entry->me_value;
  }
  PyObject* value = PyDict_GetItem(dict, key);
  index = -1;
  if (value)
    for (Py_ssize_t i = 0; i <= d->ma_mask; ++i)
      if (d->ma_table[i].me_key == key && d->ma_table[i].me_value == value) {
        index = i;
        break;
      }
  return value;
#else
  return PyDict_GetItem(dict, key);
#endif
}

namespace {

// The value of `name` as read from `from`: a function's global, a plain
// module's attribute, a class's own entry, an exact dictionary's item.
// Borrowed; nullptr when absent or when `from` is none of these.
PyObject* step(PyObject* from, PyObject* name, const Slot& slot) {
  if (PyFunction_Check(from)) {
    PyObject* globals = PyFunction_GET_GLOBALS(from);
    if (!PyDict_CheckExact(globals)) return nullptr;
    if (!slot.in_builtins) {
      if (PyObject* value = slot.item(globals, name)) return value;
      slot.in_builtins = true;
    } else if (PyDict_GetItem(globals, name)) {
      // A builtin's absence from the globals is asked each time: a global
      // of its name may have come since.
      slot.in_builtins = false;
      slot.index = -1;
      return slot.item(globals, name);
    }
    // Its builtins are the interpreter's own (checked with the function).
    return slot.item(PyThreadState_GET()->interp->builtins, name);
  }
  if (PyModule_CheckExact(from)) return slot.item(PyModule_GetDict(from), name);
  if (Py_TYPE(from) == &PyType_Type)
    return slot.item(reinterpret_cast<PyTypeObject*>(from)->tp_dict, name);
  if (PyDict_CheckExact(from)) return slot.item(from, name);
  return nullptr;
}

// Whether `builtins`, a namespace's __builtins__, gives its code the
// interpreter's own builtins: the frame takes them from there (a module
// counts by its dictionary), and anything else is restricted mode.
bool is_own_builtins(PyObject* builtins) {
  PyObject* own = PyThreadState_GET()->interp->builtins;
  if (builtins == own) return true;
  return builtins && PyModule_Check(builtins) && PyModule_GetDict(builtins) == own;
}

// Whether code of a function with these globals runs with them.
bool runs_with_own_builtins(PyObject* globals, const Slot& slot) {
  static PyObject* const key = interned("__builtins__");
  return key && PyDict_CheckExact(globals) && is_own_builtins(slot.item(globals, key));
}

// Whether `name`'s encoder is in the codec cache and is the interpreter's
// ASCII encoder.  Not in the cache yet: the interpreter's operation looks
// it up itself, with whatever the lookup runs, and the next call finds it.
// Text joined from byte strings and unicode goes through the default
// encoding, which must be ASCII as well.
bool own_ascii_codec(const char* name) {
  if (std::strcmp(PyUnicode_GetDefaultEncoding(), "ascii") != 0) return false;
  PyObject* cache = PyThreadState_GET()->interp->codec_search_cache;
  PyObject* key = interned(name);
  PyObject* codec = cache && key && PyDict_CheckExact(cache) ? PyDict_GetItem(cache, key) : nullptr;
  return codec && PyTuple_Check(codec) && PyTuple_GET_SIZE(codec) >= 1 &&
         is_builtin(PyTuple_GET_ITEM(codec, 0), "_codecs", "ascii_encode");
}

}  // namespace

Expect Expect::twin_function(const Ref Library::*module, const char* name) {
  Expect e(Kind::kTwinFunction);
  e.function_ = &own_function(module, name);
  return e;
}

Expect Expect::twin_class(const Ref Library::*module, const char* name) {
  Expect e(Kind::kTwinClass);
  e.class_ = &own_class(module, name);
  return e;
}

Expect Expect::twin_value(const Ref Library::*module, const char* name) {
  Expect e(Kind::kTwinValue);
  e.module_ = module;
  e.name_ = name;
  return e;
}

Expect Expect::builtin(const char* module, const char* name) {
  Expect e(Kind::kBuiltin);
  e.name_ = name;
  e.module_name_ = module;
  return e;
}

Expect Expect::object(PyObject* value) {
  Expect e(Kind::kObject);
  e.object_ = value;
  return e;
}

Expect Expect::text(const char* value) {
  Expect e(Kind::kText);
  e.name_ = value;
  return e;
}

Expect Expect::same_as(const char* path) {
  Expect e(Kind::kSameAs);
  e.name_ = path;
  return e;
}

Expect Expect::test(bool (*test)(PyObject*, PyObject*)) {
  Expect e(Kind::kTest);
  e.test_ = test;
  return e;
}

Expect Expect::present() { return Expect(Kind::kPresent); }

Expect Expect::own_builtins() { return Expect(Kind::kOwnBuiltins); }

bool Expect::accepts(PyObject* value, PyObject* from, PyObject* operation,
                     const std::vector<PyObject*>& found) const {
  switch (kind_) {
    case Kind::kTwinFunction: {
      // A function's global shares its namespace, whose builtins were
      // checked with it.
      PyObject* globals = from && PyFunction_Check(from) ? PyFunction_GET_GLOBALS(from) : nullptr;
      return function_->matches(value, globals) &&
             (globals || runs_with_own_builtins(PyFunction_GET_GLOBALS(value), builtins_slot_));
    }
    case Kind::kTwinClass:
      return from && PyFunction_Check(from) &&
             class_->matches(value, PyFunction_GET_GLOBALS(from));
    case Kind::kTwinValue: {
      if (!twin_value_) {
        const Library* library = Library::get();
        twin_value_ = library ? PyDict_GetItemString((library->*module_).get(), name_) : nullptr;
        PyErr_Clear();
      }
      PyObject* twin = twin_value_;  // held by the library, kept for ever
      if (!twin || Py_TYPE(twin) != Py_TYPE(value)) return false;
      // Only the plain constants the tables name: ints and strings.
      if (PyInt_CheckExact(twin)) return PyInt_AS_LONG(twin) == PyInt_AS_LONG(value);
      return PyString_CheckExact(twin) && _PyString_Eq(twin, value);
    }
    case Kind::kBuiltin: {
      // A builtin function cannot be changed: one found to be the right
      // one stays so, and is held so that no other takes its address.
      if (value == builtin_seen_) return true;
      if (!is_builtin(value, module_name_, name_)) return false;
      Py_INCREF(value);
      Py_XDECREF(builtin_seen_);
      builtin_seen_ = value;
      return true;
    }
    case Kind::kObject:
      return value == object_;
    case Kind::kText:
      return PyString_CheckExact(value) && std::strcmp(PyString_AS_STRING(value), name_) == 0 &&
             std::strlen(name_) == static_cast<size_t>(PyString_GET_SIZE(value));
    case Kind::kSameAs:
      return value == found[same_as_];
    case Kind::kTest:
      return test_(value, operation);
    case Kind::kPresent:
      return true;
    case Kind::kOwnBuiltins:
      return is_own_builtins(value);
  }
  return false;
}

Reach::Reach(std::initializer_list<Need> needs, const char* codec, int depth)
    : codec_(codec), depth_(depth) {
  for (const Need& need : needs) nodes_[node_for(need.path)].expect = need.expect;
  for (Node& node : nodes_)
    if (node.expect.kind_ == Expect::Kind::kSameAs) node.expect.same_as_ = index_of(node.expect.name_);
  found_.resize(nodes_.size());
}

int Reach::index_of(const std::string& path) const {
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].path == path) return static_cast<int>(i);
  return -1;
}

// Every step on the way gets a node of its own, made before the steps past
// it, so that each name is looked up once however many paths pass it.
int Reach::node_for(const std::string& path) {
  int known = index_of(path);
  if (known >= 0) return known;
  if (path.empty()) {
    nodes_.push_back({-1, nullptr, path, Expect::present(), {}});
  } else {
    size_t dot = path.rfind('.');
    int parent = node_for(dot == std::string::npos ? std::string() : path.substr(0, dot));
    std::string name = dot == std::string::npos ? path : path.substr(dot + 1);
    nodes_.push_back({parent, PyString_InternFromString(name.c_str()), path, Expect::present(), {}});
  }
  return static_cast<int>(nodes_.size()) - 1;
}

bool Reach::allows(PyObject* operation) const {
  if (thread_traced() || interrupt_pending() || recursion_room() < depth_ ||
      (codec_ && !own_ascii_codec(codec_)))
    return false;
  if (!PyFunction_Check(operation) || !Library::get()) return false;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    PyObject* from = node.parent >= 0 ? found_[node.parent] : nullptr;
    PyObject* value =
        node.parent < 0 ? operation : node.key ? step(from, node.key, node.slot) : nullptr;
    if (!value || !node.expect.accepts(value, from, operation, found_)) return false;
    found_[i] = value;
  }
  return true;
}

PyObject* Reach::found(const char* path) const {
  int i = index_of(path);
  return i < 0 ? nullptr : found_[i];
}

int recursion_room() {
  return Py_GetRecursionLimit() - PyThreadState_GET()->recursion_depth;
}

bool interrupt_pending() {
  // Reading the flag clears it; putting it back leaves the interpreter to
  // raise KeyboardInterrupt where it would have.
  if (!PyOS_InterruptOccurred()) return false;
  PyErr_SetInterrupt();
  return true;
}

bool thread_traced() {
  // Set whenever a profile or a trace function is.
  return PyThreadState_GET()->use_tracing;
}

}  // namespace corvane::native
