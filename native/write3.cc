// tree.write(path) on 3.9 to 3.13: the bytes ElementTree.write(path) would
// put in the file, with its defaults (us-ascii, no XML declaration, method
// "xml", short empty elements).
//
// The interpreter's writer opens the file through _get_writer, a
// contextlib.contextmanager generator, as open(path, "w",
// encoding="us-ascii", errors="xmlcharrefreplace"), so every character past
// ASCII anywhere in the document becomes a decimal character reference.
// It first names every namespace of the tree (_namespaces: in document
// order, the tag then the attribute names in the element's order, a
// registered prefix from _namespace_map or ns0, ns1, ... in order of first
// use; "xml" is never declared), then serialises (_serialize_xml): the
// declarations on the root sorted by prefix, the attributes in the
// element's order, "&", "<", ">" escaped in text, and '"', CR, LF and TAB
// as well in attribute values, " />" for an element with neither text nor
// children.  The elements are the C accelerator's, read only through its
// own getters and methods, as the writer reads them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/interpreter.h"
#include "native/reach.h"
#include "native/write.h"

namespace corvane::native {
namespace {

using L = Library;
using E = Expect;

// How deep below the call the interpreter's writer goes besides one level
// per element of the tree's depth, with room to spare: the bound method,
// ElementTree.write, the context manager's helper, __init__, __enter__ and
// the generator, _serialize_xml and the escape it calls.
constexpr int kWriteDepth = 10;

// The C accelerator's element class: the Element of the loaded _elementtree
// extension module, which ElementTree's own Element is too, and a class
// nothing can change.
bool accelerator_element(PyObject* value, PyObject*) {
  PyObject* module = PyDict_GetItem(PyImport_GetModuleDict(), interned("_elementtree"));
  if (!module || !PyModule_CheckExact(module) || !PyType_Check(value)) return false;
  PyModuleDef* definition = PyModule_GetDef(module);
  auto* type = reinterpret_cast<PyTypeObject*>(value);
  return definition && definition->m_name && std::string(definition->m_name) == "_elementtree" &&
         module_attribute(module, "Element") == value && type_is_immutable(type) &&
         std::string(type->tp_name) == "xml.etree.ElementTree.Element";
}

// Everything tree.write(path) reaches on a write that succeeds, from the
// method's function: ElementTree.write, _get_writer's context manager and
// generator, the open, _namespaces and _serialize_xml.
const Reach& write_reach() {
  static const Reach reach(
      {
          {"__builtins__", E::own_builtins()},
          {"ElementTree", E::twin_class(&L::etree, "ElementTree")},
          {"ElementTree.write", E::same_as("")},
          {"Element", E::test(accelerator_element)},
          // with _get_writer(path, encoding): the helper, its class, the
          // generator it runs (the undecorated _get_writer)
          {"_get_writer", E::twin_decorated(&L::etree, "_get_writer")},
          {"_get_writer._GeneratorContextManager",
           E::twin_class(&L::contextlib, "_GeneratorContextManager")},
          {"_get_writer.getattr", E::builtin("builtins", "getattr")},
          {"_get_writer.type", E::object(reinterpret_cast<PyObject*>(&PyType_Type))},
          {"_get_writer.next", E::builtin("builtins", "next")},
          {"_get_writer.StopIteration", E::object(PyExc_StopIteration)},
          {"AttributeError", E::object(PyExc_AttributeError)},
          {"open", E::builtin("io", "open"), 0, 0x030C0000},
          {"open", E::builtin("_io", "open"), 0x030C0000},
          // _namespaces and _serialize_xml
          {"_namespaces", E::twin_function(&L::etree, "_namespaces")},
          {"_serialize_xml", E::twin_function(&L::etree, "_serialize_xml")},
          {"_serialize.xml", E::same_as("_serialize_xml")},
          {"_escape_cdata", E::twin_function(&L::etree, "_escape_cdata")},
          {"_escape_attrib", E::twin_function(&L::etree, "_escape_attrib")},
          {"QName", E::twin_class(&L::etree, "QName")},
          {"Comment", E::twin_function(&L::etree, "Comment")},
          {"ProcessingInstruction", E::twin_function(&L::etree, "ProcessingInstruction")},
          {"_namespace_map", E::test(plain_namespace_map)},
          {"isinstance", E::builtin("builtins", "isinstance")},
          {"str", E::object(reinterpret_cast<PyObject*>(&PyUnicode_Type))},
          {"list", E::object(reinterpret_cast<PyObject*>(&PyList_Type))},
          {"sorted", E::builtin("builtins", "sorted")},
          {"len", E::builtin("builtins", "len")},
      },
      nullptr, kWriteDepth + 1);
  return reach;
}

// The codec open() gets for "us-ascii" from the registry's cache: the
// interpreter's own CodecInfo named "ascii", which the text file encodes
// with its own C encoder (character references included), and whose
// incremental encoder, made once by the file, is the interpreter's own
// class.  Until the interpreter has looked it up once, the lookup is its
// own to make.
bool own_text_codec() {
  PyObject* info = cached_codec("us_ascii");
  if (!info || !own_class(&L::codecs, "CodecInfo").matches(reinterpret_cast<PyObject*>(Py_TYPE(info)), nullptr))
    return false;
  // Read as the file reads them: the class holds nothing that runs code.
  Ref name = Ref::steal(PyObject_GetAttr(info, interned("name")));
  Ref text_encoding = Ref::steal(PyObject_GetAttr(info, interned("_is_text_encoding")));
  Ref encoder = Ref::steal(PyObject_GetAttr(info, interned("incrementalencoder")));
  PyErr_Clear();
  return is_text(name.get(), "ascii") && text_encoding.get() == Py_True && encoder &&
         Py_TYPE(encoder.get()) == &PyType_Type &&
         own_class(&L::encodings_ascii, "IncrementalEncoder").matches(encoder.get(), nullptr);
}

// One element as the writer reads it: an exact str tag, text and tail None
// or exact str, its attributes as items() gives them (exact str names and
// values), its children the accelerator's elements.
struct Node {
  PyObject* element;
  Ref tag, text, tail;  // text, tail: empty for None
  Ref items;            // list of (name, value)
  Py_ssize_t children;
};

bool text_value(Ref value, Ref* out) {
  if (!value) return false;
  if (value.get() == Py_None) {
    *out = Ref();
    return true;
  }
  if (!PyUnicode_CheckExact(value.get())) return false;
  *out = std::move(value);
  return true;
}

bool read_node(PyObject* element, PyTypeObject* element_type, Node* node) {
  static PyObject* const tag = interned("tag");
  static PyObject* const text = interned("text");
  static PyObject* const tail = interned("tail");
  static PyObject* const items = interned("items");
  if (Py_TYPE(element) != element_type || !tag || !text || !tail || !items) return false;
  node->element = element;
  node->tag = Ref::steal(PyObject_GetAttr(element, tag));
  if (!node->tag || !PyUnicode_CheckExact(node->tag.get()) ||
      !text_value(Ref::steal(PyObject_GetAttr(element, text)), &node->text) ||
      !text_value(Ref::steal(PyObject_GetAttr(element, tail)), &node->tail))
    return false;
  node->items = Ref::steal(PyObject_CallMethodNoArgs(element, items));
  if (!node->items || !PyList_CheckExact(node->items.get())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node->items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(node->items.get(), i);
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2 ||
        !PyUnicode_CheckExact(PyTuple_GET_ITEM(item, 0)) ||
        !PyUnicode_CheckExact(PyTuple_GET_ITEM(item, 1)))
      return false;
  }
  node->children = PyObject_Size(element);
  return node->children >= 0;
}

// Which characters a str is written with other than as themselves: in
// names (none but those past ASCII), text, attribute values.
enum Escapes { kName, kText, kAttribute };

struct EscapedCharacters {
  bool escaped[3][128] = {};
  constexpr EscapedCharacters() {
    for (int kind : {kText, kAttribute})
      for (unsigned char c : {'&', '<', '>'}) escaped[kind][c] = true;
    for (unsigned char c : {'"', '\r', '\n', '\t'}) escaped[kAttribute][c] = true;
  }
};
constexpr EscapedCharacters kEscaped;

void put_character(Py_UCS4 c, std::string* out) {
  switch (c) {
    case '&': *out += "&amp;"; return;
    case '<': *out += "&lt;"; return;
    case '>': *out += "&gt;"; return;
    case '"': *out += "&quot;"; return;
    case '\r': *out += "&#13;"; return;
    case '\n': *out += "&#10;"; return;
    case '\t': *out += "&#09;"; return;
  }
  // Past ASCII: the codec's xmlcharrefreplace, surrogates included.
  char reference[16];
  std::snprintf(reference, sizeof reference, "&#%u;", static_cast<unsigned>(c));
  *out += reference;
}

// Appends `text` as the writer's escape and the file's codec give it.
void put(PyObject* text, Escapes escapes, std::string* out) {
  const bool* escaped = kEscaped.escaped[escapes];
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_IS_ASCII(text)) {
    const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
    append_escaped(p, p + length, escaped, out, [out](Py_UCS4 c) { put_character(c, out); });
    return;
  }
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x80 && !escaped[c])
      out->push_back(static_cast<char>(c));
    else
      put_character(c, out);
  }
}

class Serializer {
 public:
  Serializer(PyTypeObject* element_type, PyObject* namespace_map)
      : element_type_(element_type), namespace_map_(namespace_map) {}

  bool run(PyObject* tree, std::string* out) {
    namespaces_ = Ref::steal(PyDict_New());
    if (!namespaces_) return false;
    // Deeper than this, the interpreter's recursive writer meets the
    // recursion limit in force now: its call, its error.
    max_depth_ = recursion_room() - kWriteDepth;
    // self._root: the tree's class is the twin's, whose namespace has no
    // such name.
    Ref root = Ref::steal(PyObject_GetAttr(tree, interned("_root")));
    if (!root || !name_all(root.get())) return false;
    // sorted(namespaces.items(), key=prefix): stable, so equal prefixes keep
    // the dictionary's order.
    std::vector<std::pair<PyObject*, PyObject*>> declarations;  // prefix, uri
    Py_ssize_t position = 0;
    PyObject *uri, *prefix;
    while (PyDict_Next(namespaces_.get(), &position, &uri, &prefix))
      declarations.emplace_back(prefix, uri);
    std::stable_sort(declarations.begin(), declarations.end(), [](const auto& a, const auto& b) {
      return PyUnicode_Compare(a.first, b.first) < 0;
    });
    for (auto& [prefix_text, uri_text] : declarations) {
      root_declarations_ += " xmlns";
      if (PyUnicode_GET_LENGTH(prefix_text) > 0) {
        root_declarations_ += ":";
        put(prefix_text, kName, &root_declarations_);
      }
      root_declarations_ += "=\"";
      put(uri_text, kAttribute, &root_declarations_);
      root_declarations_ += "\"";
    }
    return serialize(out);
  }

 private:
  // _namespaces: every tag and attribute name of the tree, in document
  // order (elem.iter()), given its written form.
  bool name_all(PyObject* root) {
    return walk_in_document_order(root, [this](PyObject* element, int depth,
                                               std::vector<PyObject*>* children) {
      Node node;
      if (depth > max_depth_ || !read_node(element, element_type_, &node) ||
          !add_qname(node.tag.get()))
        return false;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node.items.get()); ++i)
        if (!add_qname(PyTuple_GET_ITEM(PyList_GET_ITEM(node.items.get(), i), 0))) return false;
      for (Py_ssize_t i = 0; i < node.children; ++i) {
        // Held by the element, which the tree holds.
        Ref child = Ref::steal(PySequence_GetItem(element, i));
        if (!child) return false;
        children->push_back(child.get());
      }
      read_.push_back({std::move(node), depth});
      return true;
    });
  }

  // _namespaces.add_qname: "{uri}local" becomes "prefix:local" (or "local"
  // under an empty prefix); a plain name stays as it is.  Met again, a name
  // of the same text gives the same result and adds nothing, so names are
  // kept by object.
  bool add_qname(PyObject* qname) {
    if (written_.count(qname)) return true;
    std::string written;
    Py_ssize_t length = PyUnicode_GET_LENGTH(qname);
    if (length == 0 || PyUnicode_READ_CHAR(qname, 0) != '{') {
      put(qname, kName, &written);
      written_.emplace(qname, std::move(written));
      return true;
    }
    // qname[1:].rsplit("}", 1): one part only is the writer's ValueError.
    Py_ssize_t close = PyUnicode_FindChar(qname, '}', 1, length, -1);
    if (close < 0) return false;
    Ref uri = Ref::steal(PyUnicode_Substring(qname, 1, close));
    Ref local = Ref::steal(PyUnicode_Substring(qname, close + 1, length));
    if (!uri || !local) return false;
    PyObject* prefix = PyDict_GetItem(namespaces_.get(), uri.get());
    Ref made;
    if (!prefix) {
      prefix = PyDict_GetItem(namespace_map_, uri.get());
      if (!prefix) {
        made = Ref::steal(PyUnicode_FromFormat("ns%zd", PyDict_Size(namespaces_.get())));
        prefix = made.get();
      }
      if (!prefix || (PyUnicode_CompareWithASCIIString(prefix, "xml") != 0 &&
                      PyDict_SetItem(namespaces_.get(), uri.get(), prefix) < 0))
        return false;
    }
    if (PyUnicode_GET_LENGTH(prefix) > 0) {
      put(prefix, kName, &written);
      written += ":";
    }
    put(local.get(), kName, &written);
    written_.emplace(qname, std::move(written));
    return true;
  }

  // _serialize_xml over the elements name_all read, in the same order.
  bool serialize(std::string* out) {
    std::vector<const Node*> open;  // the elements whose end tag is still to come
    for (size_t i = 0; i < read_.size(); ++i) {
      const auto& [node, depth] = read_[i];
      // The end tags of the elements this one is not inside.
      while (static_cast<int>(open.size()) >= depth) close(open, out);
      const std::string& tag = written_.at(node.tag.get());
      *out += "<";
      *out += tag;
      if (i == 0) *out += root_declarations_;
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(node.items.get()); ++j) {
        PyObject* item = PyList_GET_ITEM(node.items.get(), j);
        *out += " ";
        *out += written_.at(PyTuple_GET_ITEM(item, 0));
        *out += "=\"";
        put(PyTuple_GET_ITEM(item, 1), kAttribute, out);
        *out += "\"";
      }
      bool has_text = node.text && PyUnicode_GET_LENGTH(node.text.get()) > 0;
      if (has_text || node.children > 0) {
        *out += ">";
        if (has_text) put(node.text.get(), kText, out);
        open.push_back(&node);
        if (node.children == 0) close(open, out);
      } else {
        *out += " />";
        put_tail(node, out);
      }
    }
    while (!open.empty()) close(open, out);
    return true;
  }

  void close(std::vector<const Node*>& open, std::string* out) {
    const Node& node = *open.back();
    open.pop_back();
    *out += "</";
    *out += written_.at(node.tag.get());
    *out += ">";
    put_tail(node, out);
  }

  static void put_tail(const Node& node, std::string* out) {
    if (node.tail && PyUnicode_GET_LENGTH(node.tail.get()) > 0) put(node.tail.get(), kText, out);
  }

  PyTypeObject* element_type_;
  PyObject* namespace_map_;  // the live _namespace_map: register_namespace is honoured
  // Every element as name_all read it, in document order, with its depth.
  std::vector<std::pair<Node, int>> read_;
  Ref namespaces_;  // uri -> prefix, in the order the writer adds them
  // The written form of every name met, by the name object (held by the
  // tree, or by an element's items, for the length of the write).
  std::unordered_map<PyObject*, std::string> written_;
  std::string root_declarations_;
  int max_depth_ = 0;
};

}  // namespace

bool serialize_document(PyObject* write, std::string* bytes) {
  if (!write || !PyMethod_Check(write)) return false;
  const Reach& reach = write_reach();
  if (!reach.allows(PyMethod_GET_FUNCTION(write)) || !own_text_codec()) return false;
  PyObject* tree = PyMethod_GET_SELF(write);
  if (Py_TYPE(tree) != reinterpret_cast<PyTypeObject*>(reach.found("ElementTree"))) return false;
  bool made = Serializer(reinterpret_cast<PyTypeObject*>(reach.found("Element")),
                         reach.found("_namespace_map"))
                  .run(tree, bytes);
  PyErr_Clear();  // a failed allocation on the way is the interpreter's to meet
  return made;
}

}  // namespace corvane::native
