// tree.write(path): the bytes ElementTree.write(path) would put in the file,
// with its defaults (us-ascii, no XML declaration, method "xml").
//
// The interpreter's writer first names every namespace of the tree
// (_namespaces: in document order, tag then attribute names in dictionary
// order, a registered prefix from _namespace_map or ns0, ns1, ... in order
// of first use; "xml" is never declared), then serialises (_serialize_xml):
// the declarations on the root sorted by prefix, attributes sorted by name,
// "&", "<", ">" escaped in text, and '"' and newline as well in attribute
// values, other non-ASCII characters as decimal character references,
// " />" for an element with neither text nor children.  The whole document
// is made in memory before the destination is opened, so that a tree the
// writer would refuse (a name that is not ASCII, a value that is not a
// string, nesting near the recursion limit) is declined before anything is
// written and the interpreter raises its own error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/reach.h"
#include "native/write.h"

namespace corvane::native {
namespace {

using L = Library;
using E = Expect;

// How deep below the call the interpreter's writer goes besides one level
// per element of the tree's depth, with room to spare: the bound method,
// ElementTree.write, _serialize_xml or the iteration of _namespaces, and
// what they call.
constexpr int kWriteDepth = 8;

// Everything tree.write(path) reaches on a write that succeeds, from the
// method's function.  Every name and text is encoded with the "us-ascii"
// codec.
const Reach& write_reach() {
  static const Reach reach(
      {
          {"__builtins__", E::own_builtins()},
          {"ElementTree", E::twin_class(&L::etree, "ElementTree")},
          {"ElementTree.write", E::same_as("")},
          {"Element", E::twin_class(&L::etree, "Element")},
          {"QName", E::twin_class(&L::etree, "QName")},
          {"_serialize_xml", E::twin_function(&L::etree, "_serialize_xml")},
          {"_serialize.xml", E::same_as("_serialize_xml")},
          {"_namespaces", E::twin_function(&L::etree, "_namespaces")},
          {"_escape_cdata", E::twin_function(&L::etree, "_escape_cdata")},
          {"_escape_attrib", E::twin_function(&L::etree, "_escape_attrib")},
          {"_encode", E::twin_function(&L::etree, "_encode")},
          {"Comment", E::twin_function(&L::etree, "Comment")},
          {"ProcessingInstruction", E::twin_function(&L::etree, "ProcessingInstruction")},
          {"open", E::builtin("__builtin__", "open")},
          {"hasattr", E::builtin("__builtin__", "hasattr")},
          {"isinstance", E::builtin("__builtin__", "isinstance")},
          {"sorted", E::builtin("__builtin__", "sorted")},
          {"len", E::builtin("__builtin__", "len")},
          {"basestring", E::object(reinterpret_cast<PyObject*>(&PyBaseString_Type))},
          {"_namespace_map", E::test(plain_namespace_map)},
      },
      "us-ascii", kWriteDepth + 1);
  return reach;
}

struct WriteContext {
  PyObject* tree;
  PyTypeObject* element;
  PyObject* namespace_map;  // the live _namespace_map: register_namespace is honoured
};

// tree.write, `write` being the bound method, when the writer reproduced
// here is all it would reach.
bool write_is_own(PyObject* write, WriteContext* context) {
  if (!write || !PyMethod_Check(write) || !PyMethod_GET_SELF(write)) return false;
  PyObject* function = PyMethod_GET_FUNCTION(write);
  const Reach& reach = write_reach();
  if (!reach.allows(function)) return false;
  PyObject* tree = PyMethod_GET_SELF(write);
  if (Py_TYPE(tree) != reinterpret_cast<PyTypeObject*>(reach.found("ElementTree"))) return false;
  *context = {tree, reinterpret_cast<PyTypeObject*>(reach.found("Element")),
              reach.found("_namespace_map")};
  return true;
}

// One element as the writer reads it.  Only plain values are taken: exact
// strings, an exact dictionary of string names, an exact list of elements.
struct Node {
  PyObject* tag;       // str
  PyObject* attrib;    // dict
  PyObject* children;  // list
  PyObject* text;      // nullptr, str or unicode
  PyObject* tail;
};

bool ascii_string(PyObject* s) {
  if (!PyString_CheckExact(s)) return false;
  const char* p = PyString_AS_STRING(s);
  for (Py_ssize_t i = 0; i < PyString_GET_SIZE(s); ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// A text value: absent, None, ASCII str or unicode (written with character
// references).  A str holding other bytes fails the writer's ASCII decode.
bool text_value(PyObject* value, PyObject** out) {
  if (!value || value == Py_None) {
    *out = nullptr;
    return true;
  }
  if (!ascii_string(value) && !PyUnicode_CheckExact(value)) return false;
#if Py_UNICODE_SIZE == 2
  if (PyUnicode_CheckExact(value))
    for (Py_ssize_t i = 0; i < PyUnicode_GET_SIZE(value); ++i)
      if (Py_UNICODE_IS_SURROGATE(PyUnicode_AS_UNICODE(value)[i])) return false;
#endif
  *out = value;
  return true;
}

// Which of the instance attributes the writer reads `key` is.  Only exact
// strings count, so that no lookup here can run code of a key's own.
PyObject** node_field(PyObject* key, Node* node, PyObject** children) {
  // The names as Element and TreeBuilder set them are the interned ones:
  // one comparison each.  Any other string of the same text counts too.
  static PyObject* const tag = interned("tag");
  static PyObject* const attrib = interned("attrib");
  static PyObject* const children_name = interned("_children");
  static PyObject* const text = interned("text");
  static PyObject* const tail = interned("tail");
  if (key == tag && tag) return &node->tag;
  if (key == attrib && attrib) return &node->attrib;
  if (key == children_name && children_name) return children;
  if (key == text && text) return &node->text;
  if (key == tail && tail) return &node->tail;
  if (!PyString_CheckExact(key)) return nullptr;
  std::string_view name(PyString_AS_STRING(key), static_cast<size_t>(PyString_GET_SIZE(key)));
  if (name == "tag") return &node->tag;
  if (name == "attrib") return &node->attrib;
  if (name == "_children") return children;
  if (name == "text") return &node->text;
  if (name == "tail") return &node->tail;
  return nullptr;
}

bool read_node(PyObject* element, PyTypeObject* element_type, Node* node) {
  if (Py_TYPE(element) != element_type) return false;
  PyObject** slot = _PyObject_GetDictPtr(element);
  PyObject* d = slot ? *slot : nullptr;
  if (!d || !PyDict_CheckExact(d)) return false;
  *node = {nullptr, nullptr, nullptr, nullptr, nullptr};
  PyObject* children = nullptr;
  // The dictionary's entries in its own order, as PyDict_Next gives them.
  auto* table = reinterpret_cast<PyDictObject*>(d);
  for (Py_ssize_t i = 0; i <= table->ma_mask; ++i) {
    const PyDictEntry& entry = table->ma_table[i];
    if (!entry.me_value) continue;
    // Any other instance attribute could stand in for a method the writer
    // calls.
    PyObject** field = node_field(entry.me_key, node, &children);
    if (!field) return false;
    *field = entry.me_value;
  }
  node->children = children;
  if (!node->tag || !node->attrib || !node->children || !PyString_CheckExact(node->tag) ||
      !PyDict_CheckExact(node->attrib) || !PyList_CheckExact(node->children))
    return false;
  return text_value(node->text, &node->text) && text_value(node->tail, &node->tail);
}

// Whether byte `c` of a byte string is written other than as itself, in
// text ([0]) and in attribute values ([1]).
struct EscapedBytes {
  bool escaped[2][256] = {};
  constexpr EscapedBytes() {
    for (int c = 0x80; c < 256; ++c) escaped[0][c] = escaped[1][c] = true;
    for (unsigned char c : {'&', '<', '>'}) escaped[0][c] = escaped[1][c] = true;
    escaped[1]['"'] = escaped[1]['\n'] = true;
  }
};
constexpr EscapedBytes kEscaped;

// Appends `text` with the writer's escapes: & < > always, and " and newline
// in attribute values; other characters past ASCII as &#N;.
void escape(PyObject* text, bool attribute, std::string* out) {
  auto put = [&](unsigned long c) {
    switch (c) {
      case '&': *out += "&amp;"; return;
      case '<': *out += "&lt;"; return;
      case '>': *out += "&gt;"; return;
      case '"': if (attribute) { *out += "&quot;"; return; } break;
      case '\n': if (attribute) { *out += "&#10;"; return; } break;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else {
      char reference[16];
      std::snprintf(reference, sizeof reference, "&#%lu;", c);
      *out += reference;
    }
  };
  if (PyString_CheckExact(text)) {
    const char* p = PyString_AS_STRING(text);
    append_escaped(p, p + PyString_GET_SIZE(text), kEscaped.escaped[attribute], out, put);
  } else {
    const Py_UNICODE* p = PyUnicode_AS_UNICODE(text);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_SIZE(text); ++i) put(static_cast<unsigned long>(p[i]));
  }
}

bool truthy_text(PyObject* text) {
  return text && (PyString_CheckExact(text) ? PyString_GET_SIZE(text) > 0
                                            : PyUnicode_GET_SIZE(text) > 0);
}

class Serializer {
 public:
  explicit Serializer(const WriteContext& context) : context_(context) {}

  bool run(std::string* out) {
    if (!interned("_root")) return false;
    namespaces_ = Ref::steal(PyDict_New());
    if (!namespaces_) return false;
    // Deeper than this, the interpreter's recursive writer meets the
    // recursion limit in force now: its call, its error.
    max_depth_ = recursion_room() - kWriteDepth;
    PyObject** slot = _PyObject_GetDictPtr(context_.tree);
    PyObject* root = slot && *slot && PyDict_CheckExact(*slot)
                         ? PyDict_GetItem(*slot, interned("_root"))
                         : nullptr;
    if (!root || !name_all(root)) return false;
    std::vector<std::pair<std::string, std::string>> declarations;  // prefix, uri
    Py_ssize_t position = 0;
    PyObject *uri, *prefix;
    while (PyDict_Next(namespaces_.get(), &position, &uri, &prefix))
      declarations.emplace_back(std::string(PyString_AS_STRING(prefix), PyString_GET_SIZE(prefix)),
                                std::string(PyString_AS_STRING(uri), PyString_GET_SIZE(uri)));
    // sorted(namespaces.items(), key=prefix): stable, so equal prefixes keep
    // the dictionary's order.
    std::stable_sort(declarations.begin(), declarations.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [prefix_text, uri_text] : declarations) {
      std::string declaration = " xmlns";
      if (!prefix_text.empty()) declaration += ":" + prefix_text;
      declaration += "=\"";
      Ref uri_value = Ref::steal(PyString_FromStringAndSize(uri_text.data(), uri_text.size()));
      if (!uri_value) return false;
      escape(uri_value.get(), true, &declaration);
      declaration += "\"";
      root_declarations_ += declaration;
    }
    return serialize(root, 1, true, out);
  }

 private:
  // _namespaces: every tag and attribute name of the tree, in document
  // order, given its written form.
  bool name_all(PyObject* root) {
    return walk_in_document_order(root, [this](PyObject* element, int depth,
                                               std::vector<PyObject*>* children) {
      Node node;
      if (depth > max_depth_ || !read_node(element, context_.element, &node) ||
          !add_qname(node.tag))
        return false;
      read_.push_back({element, node});
      Py_ssize_t position = 0;
      PyObject *key, *value;
      while (PyDict_Next(node.attrib, &position, &key, &value)) {
        PyObject* ignored;
        if (!PyString_CheckExact(key) || !add_qname(key) || !text_value(value, &ignored) ||
            value == Py_None)
          return false;
      }
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node.children); ++i)
        children->push_back(PyList_GET_ITEM(node.children, i));
      return true;
    });
  }

  // _namespaces.add_qname: "{uri}local" becomes "prefix:local" (or "local"
  // under an empty prefix); a plain name stays as it is.  The result must
  // encode as ASCII.
  bool add_qname(PyObject* qname) {
    if (by_object_.find(qname)) return true;
    if (const std::string* known = by_text_.find(qname)) {
      by_object_.add(qname, known);
      return true;
    }
    if (!ascii_string(qname)) return false;
    std::string_view name(PyString_AS_STRING(qname), static_cast<size_t>(PyString_GET_SIZE(qname)));
    if (name.empty() || name[0] != '{') return add_form(qname, std::string(name));
    size_t close = name.rfind('}');
    if (close == std::string_view::npos || close == 0) return false;  // rsplit gives one part
    std::string_view uri_text = name.substr(1, close - 1);
    std::string_view local = name.substr(close + 1);
    Ref uri = Ref::steal(PyString_FromStringAndSize(uri_text.data(), uri_text.size()));
    if (!uri) return false;
    PyObject* prefix = PyDict_GetItem(namespaces_.get(), uri.get());
    Ref made;
    if (!prefix) {
      prefix = PyDict_GetItem(context_.namespace_map, uri.get());
      if (!prefix || prefix == Py_None) {
        made = Ref::steal(PyString_FromFormat("ns%zd", PyDict_Size(namespaces_.get())));
        prefix = made.get();
      }
      if (!prefix || !ascii_string(prefix)) return false;
      if (std::strcmp(PyString_AS_STRING(prefix), "xml") != 0 &&
          PyDict_SetItem(namespaces_.get(), uri.get(), prefix) < 0)
        return false;
    }
    std::string form(PyString_AS_STRING(prefix), PyString_GET_SIZE(prefix));
    if (!form.empty()) form += ":";
    form.append(local);
    return add_form(qname, std::move(form));
  }

  bool add_form(PyObject* qname, std::string form) {
    const std::string* kept = &forms_.emplace_back(std::move(form));
    by_text_.add(qname, kept);
    by_object_.add(qname, kept);
    return true;
  }

  // The written form of each name met, found from a name object: by the
  // object itself, or (by_text) by its text.  Open addressing, at most half
  // full.
  class Forms {
   public:
    const std::string* find(PyObject* name) const {
      if (slots_.empty()) return nullptr;
      size_t mask = slots_.size() - 1;
      for (size_t i = slot_of(name, by_text_) & mask;; i = (i + 1) & mask) {
        PyObject* held = slots_[i].first;
        if (!held) return nullptr;
        if (held == name || (by_text_ && same_text(held, name))) return slots_[i].second;
      }
    }

    void add(PyObject* name, const std::string* form) {
      if (2 * (used_ + 1) > slots_.size()) {
        std::vector<std::pair<PyObject*, const std::string*>> old(std::max<size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        used_ = 0;
        for (const auto& [held, known] : old)
          if (held) add(held, known);
      }
      size_t mask = slots_.size() - 1;
      size_t i = slot_of(name, by_text_) & mask;
      while (slots_[i].first) i = (i + 1) & mask;
      slots_[i] = {name, form};
      ++used_;
    }

    explicit Forms(bool by_text) : by_text_(by_text) {}

   private:
    static bool same_text(PyObject* a, PyObject* b) {
      return PyString_GET_SIZE(a) == PyString_GET_SIZE(b) &&
             std::memcmp(PyString_AS_STRING(a), PyString_AS_STRING(b), PyString_GET_SIZE(a)) == 0;
    }

    static size_t slot_of(PyObject* name, bool by_text) {
      // A string's own hash, which it keeps once made; an address mixed.
      uint64_t key = by_text ? static_cast<uint64_t>(PyObject_Hash(name))
                             : reinterpret_cast<uintptr_t>(name) >> 4;
      return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
    }

    bool by_text_;
    std::vector<std::pair<PyObject*, const std::string*>> slots_;
    size_t used_ = 0;
  };

  // _serialize_xml for one element and what it holds.
  bool serialize(PyObject* element, int depth, bool is_root, std::string* out) {
    // The elements come in the order name_all met them, read then.
    if (depth > max_depth_ || next_read_ >= read_.size() || read_[next_read_].first != element)
      return false;
    const Node& node = read_[next_read_++].second;
    const std::string* written = by_object_.find(node.tag);
    if (!written) return false;
    const std::string& tag = *written;
    out->push_back('<');
    *out += tag;
    if (is_root) *out += root_declarations_;
    if (PyDict_Size(node.attrib) > 0) {
      std::vector<std::pair<std::string_view, std::pair<PyObject*, PyObject*>>> items;  // name, key, value
      Py_ssize_t position = 0;
      PyObject *key, *value;
      while (PyDict_Next(node.attrib, &position, &key, &value))
        items.push_back({{PyString_AS_STRING(key), static_cast<size_t>(PyString_GET_SIZE(key))},
                         {key, value}});
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [name, item] : items) {
        auto [key, value] = item;
        const std::string* written_key = by_object_.find(key);
        if (!written_key) return false;
        *out += " ";
        *out += *written_key;
        *out += "=\"";
        escape(value, true, out);
        *out += "\"";
      }
    }
    Py_ssize_t count = PyList_GET_SIZE(node.children);
    if (truthy_text(node.text) || count > 0) {
      *out += ">";
      if (truthy_text(node.text)) escape(node.text, false, out);
      for (Py_ssize_t i = 0; i < count; ++i)
        if (!serialize(PyList_GET_ITEM(node.children, i), depth + 1, false, out)) return false;
      *out += "</";
      *out += tag;
      *out += ">";
    } else {
      *out += " />";
    }
    if (truthy_text(node.tail)) escape(node.tail, false, out);
    return true;
  }

  const WriteContext& context_;
  // Every element as name_all read it, in document order, for serialize.
  std::vector<std::pair<PyObject*, Node>> read_;
  size_t next_read_ = 0;
  Ref namespaces_;  // uri -> prefix, in the order the writer adds them
  // The written form of every name, and where to find it: by its text, and
  // by the name objects themselves (held by the tree for the length of the
  // write), one look at an address for every name met again.
  std::deque<std::string> forms_;
  Forms by_text_{true}, by_object_{false};
  std::string root_declarations_;
  int max_depth_ = 0;
};

}  // namespace

bool serialize_document(PyObject* write, std::string* bytes) {
  WriteContext context;
  if (!write_is_own(write, &context)) return false;
  bool made = Serializer(context).run(bytes);
  PyErr_Clear();  // a failed allocation on the way is the interpreter's to meet
  return made;
}

}  // namespace corvane::native
