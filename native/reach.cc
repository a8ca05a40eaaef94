#include "native/reach.h"

#include <cstring>

#include "host/interpreter.h"

namespace corvane::native {

PyObject* Slot::item(PyObject* dict, PyObject* key) const {
  return dict_item_remembered(dict, key, &memo);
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
    } else if (dict_item_remembered(globals, name, &slot.absence)) {
      // A builtin's absence from the globals is asked each time: a global
      // of its name may have come since.
      slot.in_builtins = false;
      slot.memo = DictMemo();
      return slot.item(globals, name);
    }
    // Its builtins are the interpreter's own (checked with the function).
    PyObject* builtins = function_builtins(from);
    return builtins ? slot.item(builtins, name) : nullptr;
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
  PyObject* own = interpreter_builtins();
  if (builtins == own) return true;
  return builtins && PyModule_Check(builtins) && PyModule_GetDict(builtins) == own;
}

// Whether the frames of `function` run with the interpreter's own builtins.
bool runs_with_own_builtins(PyObject* function) {
  return function_builtins(function) == interpreter_builtins();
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

Expect Expect::twin_decorated(const Ref Library::*module, const char* name) {
  Expect e(Kind::kTwinDecorated);
  e.decorated_ = &own_decorated(module, name);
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
             (globals || runs_with_own_builtins(value));
    }
    case Kind::kTwinClass:
      return from && PyFunction_Check(from) &&
             class_->matches(value, PyFunction_GET_GLOBALS(from));
    case Kind::kTwinDecorated:
      return from && PyFunction_Check(from) &&
             decorated_->matches(value, PyFunction_GET_GLOBALS(from)) &&
             runs_with_own_builtins(value);
    case Kind::kTwinValue: {
      if (!twin_value_) {
        const Library* library = Library::get();
        twin_value_ = library ? PyDict_GetItemString((library->*module_).get(), name_) : nullptr;
        PyErr_Clear();
      }
      PyObject* twin = twin_value_;  // held by the library, kept for ever
      if (!twin || Py_TYPE(twin) != Py_TYPE(value)) return false;
      // Only the plain constants the tables name: ints and strings.
      return same_constant(twin, value);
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
      return is_text(value, name_);
    case Kind::kSameAs:
      return value == found[same_as_];
    case Kind::kTest:
      return test_(value, operation);
    case Kind::kPresent:
      return true;
    case Kind::kOwnBuiltins:
      // The operation's frames take theirs from where it was made (3.10 on).
      return is_own_builtins(value) && (!from || !PyFunction_Check(from) || runs_with_own_builtins(from));
  }
  return false;
}

Reach::Reach(std::initializer_list<Need> needs, const char* codec, int depth)
    : codec_(codec), depth_(depth) {
  for (const Need& need : needs)
    if (PY_VERSION_HEX >= need.since && PY_VERSION_HEX < need.until)
      nodes_[node_for(need.path)].expect = need.expect;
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
    nodes_.push_back({parent, new_interned_text(name.c_str()), path, Expect::present(), {}});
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

int recursion_room() { return corvane::recursion_room(); }

bool interrupt_pending() {
  // Reading the flag clears it; putting it back leaves the interpreter to
  // raise KeyboardInterrupt where it would have.
  if (!PyOS_InterruptOccurred()) return false;
  PyErr_SetInterrupt();
  return true;
}

bool thread_traced() { return interpreter_observed(); }

}  // namespace corvane::native
