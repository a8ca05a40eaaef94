// The finds of the per-class lists on 2.7, tree.findall("object") and each
// object's findtext("name", "") and findtext("difficult", ""), are pure
// Python: ElementTree.findall, Element.findall and Element.findtext hand
// them to the ElementPath module's findall and findtext, whose iterfind
// takes the selector of a plain tag from its _cache, once a find of that tag
// has compiled it, and runs it over the element's children.  A miss would
// tokenise and compile the path (xpath_tokenizer, ops, prepare_child) and
// store the selector, which taking classes gathered from the written bytes
// would leave undone: so all three paths must be cached already, by the
// interpreter's own code (a merge's findall of "object", the first parse
// of lines 90 to 92).
#include <Python.h>

#include "host/interpreter.h"
#include "native/native.h"
#include "native/own.h"
#include "native/reach.h"
#include "native/stand_in.h"

namespace corvane::native {
namespace {

using L = Library;
using E = Expect;

// How deep below the call the finds go, with room to spare: ElementTree's
// findall, Element's, ElementPath's findall and iterfind, the class call of
// _SelectorContext and its __init__, list() of the selector's generator
// and Element.__getitem__ for each child.
constexpr int kFindDepth = 10;

// A code object found equal to its twin's, held for ever (it holds no
// module), so that the next check is one comparison.
bool same_code(PyObject* live, PyObject* twin, PyObject** seen) {
  if (!live || !twin || !PyCode_Check(live) || PyObject_RichCompareBool(live, twin, Py_EQ) != 1) {
    PyErr_Clear();
    return false;
  }
  Py_INCREF(live);
  Py_XDECREF(*seen);
  *seen = live;
  return true;
}

PyObject* twin_of(const char* name) {
  const Library* library = Library::get();
  return library ? PyDict_GetItemString(library->elementpath.get(), name) : nullptr;
}

// The code of the `select` that prepare_child makes for a plain tag.
PyObject* twin_select_code() {
  PyObject* prepare = twin_of("prepare_child");
  if (!prepare || !PyFunction_Check(prepare)) return nullptr;
  PyObject* constants = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(prepare))->co_consts;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants); ++i) {
    PyObject* constant = PyTuple_GET_ITEM(constants, i);
    if (PyCode_Check(constant) &&
        is_text(reinterpret_cast<PyCodeObject*>(constant)->co_name, "select"))
      return constant;
  }
  return nullptr;
}

// _cache[tag] as iterfind compiles a plain tag: [select], the closure of
// prepare_child holding the tag as the tokenizer gives it.
bool own_selector(PyObject* selector, const char* tag) {
  static PyObject* seen = nullptr;
  if (!selector || !PyList_CheckExact(selector) || PyList_GET_SIZE(selector) != 1) return false;
  PyObject* select = PyList_GET_ITEM(selector, 0);
  if (!PyFunction_Check(select)) return false;
  auto* f = reinterpret_cast<PyFunctionObject*>(select);
  PyObject* closure = f->func_closure;
  if (f->func_defaults || !closure || !PyTuple_CheckExact(closure) ||
      PyTuple_GET_SIZE(closure) != 1 || !PyCell_Check(PyTuple_GET_ITEM(closure, 0)) ||
      !is_text(PyCell_GET(PyTuple_GET_ITEM(closure, 0)), tag))
    return false;
  return f->func_code == seen || same_code(f->func_code, twin_select_code(), &seen);
}

// iterfind's _cache: an exact dictionary of string paths only (no key's
// own comparison runs in a lookup), holding the three paths' selectors.
bool cached_selectors(PyObject* cache, PyObject*) {
  if (!PyDict_CheckExact(cache)) return false;
  auto* table = reinterpret_cast<PyDictObject*>(cache);
  for (Py_ssize_t i = 0; i <= table->ma_mask; ++i)
    if (table->ma_table[i].me_value && !PyString_CheckExact(table->ma_table[i].me_key)) return false;
  for (const char* tag : {"object", "name", "difficult"})
    if (!own_selector(PyDict_GetItem(cache, interned(tag)), tag)) return false;
  return true;
}

// _SelectorContext, a classic class: no bases, no attribute hooks, and the
// twin's names, its __init__ of the same code and plain values of the same
// type and value.
bool own_selector_context(PyObject* live, PyObject*) {
  static PyObject* seen_init = nullptr;
  PyObject* twin = twin_of("_SelectorContext");
  if (!live || !PyClass_Check(live) || !twin || !PyClass_Check(twin)) return false;
  auto* c = reinterpret_cast<PyClassObject*>(live);
  auto* t = reinterpret_cast<PyClassObject*>(twin);
  if (PyTuple_GET_SIZE(c->cl_bases) != 0 || c->cl_getattr || c->cl_setattr || c->cl_delattr ||
      !PyDict_CheckExact(c->cl_dict) || PyDict_Size(c->cl_dict) != PyDict_Size(t->cl_dict))
    return false;
  Py_ssize_t position = 0;
  PyObject *key, *expected;
  while (PyDict_Next(t->cl_dict, &position, &key, &expected)) {
    PyObject* value = PyDict_GetItem(c->cl_dict, key);
    if (!value || Py_TYPE(value) != Py_TYPE(expected)) return false;
    if (PyFunction_Check(expected)) {
      auto* f = reinterpret_cast<PyFunctionObject*>(value);
      if (f->func_closure || f->func_defaults ||
          (f->func_code != seen_init &&
           !same_code(f->func_code, PyFunction_GET_CODE(expected), &seen_init)))
        return false;
    } else if (PyObject_RichCompareBool(value, expected, Py_EQ) != 1) {  // str or None
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

bool plain_module(PyObject* value, PyObject*) { return PyModule_CheckExact(value); }

// Everything the finds reach from ET.parse, whose namespace ElementTree's
// and Element's methods share (the twin classes: their findall, findtext
// and __getitem__ included), on finds that succeed.  findtext's
// StopIteration is for an object without the child.
const Reach& find_reach() {
  static const Reach reach(
      {
          {"", E::twin_function(&L::etree, "parse")},
          {"__builtins__", E::own_builtins()},
          {"ElementTree", E::twin_class(&L::etree, "ElementTree")},
          {"Element", E::twin_class(&L::etree, "Element")},
          {"ElementPath", E::test(plain_module)},
          {"ElementPath.findall", E::twin_function(&L::elementpath, "findall")},
          {"ElementPath.findall.list", E::object(reinterpret_cast<PyObject*>(&PyList_Type))},
          {"ElementPath.findall.iterfind", E::twin_function(&L::elementpath, "iterfind")},
          {"ElementPath.findall.iterfind._cache", E::test(cached_selectors)},
          {"ElementPath.findall.iterfind._SelectorContext", E::test(own_selector_context)},
          {"ElementPath.findtext", E::twin_function(&L::elementpath, "findtext")},
          {"ElementPath.findtext.iterfind", E::same_as("ElementPath.findall.iterfind")},
          {"ElementPath.findtext.StopIteration", E::object(PyExc_StopIteration)},
      },
      nullptr, kFindDepth);
  return reach;
}

}  // namespace

bool finds_are_own(PyObject* parse) {
  return stand_in<bool>(nullptr, [&] { return find_reach().allows(parse); });
}

}  // namespace corvane::native
