// ET.parse(path): the document built from expat's events exactly as the
// interpreter's XMLParser and TreeBuilder build it.
//
// What the pure-Python layers do, and what is done here in their place:
// - XMLParser creates its expat parser with "}" as namespace separator,
//   buffers text, takes attributes in document order and only those given
//   in the document;
// - a name becomes "{uri}local" when it has a namespace, and every name or
//   text becomes a byte string when it is ASCII, else stays unicode; names
//   are memoised per parse, so equal names share one object;
// - TreeBuilder makes each element with Element(tag, attrib) (a copy of the
//   attribute dictionary), appends it to its parent, and sets `text` or
//   `tail` from the text joined since the last event;
// - comments and processing instructions are dropped (the builder has no
//   handler for them).
// A DOCTYPE (entity and doctype handling of XMLParser._default), an
// encoding expat does not know by itself (pyexpat's codec fallback), and any
// error are declined and left to the interpreter, which then reads the file
// itself and raises its own ParseError.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/plain_path.h"
#include "native/document_read.h"
#include "native/expat.h"
#include "native/name_memo.h"
#include "native/native.h"
#include "native/reach.h"
#include "native/stand_in.h"

namespace corvane::native {
namespace {

using L = Library;
using E = Expect;

// How deep below the call the interpreter's parse goes, with room to spare:
// ElementTree.parse, XMLParser.feed, pyexpat's callback, XMLParser._start_list,
// TreeBuilder.start, Element.__init__ and what they call.
constexpr int kParseDepth = 14;

// `from xml.parsers import expat` in XMLParser.__init__, as the import
// would resolve it now without loading anything: pyexpat's own functions.
// `name` is the ElementTree namespace's __name__.
bool expat_import_is_own(PyObject* name, PyObject* parse) {
  PyObject* modules = PyImport_GetModuleDict();
  auto loaded = [modules](const char* module_name) {
    PyObject* key = interned(module_name);
    return key ? PyDict_GetItem(modules, key) : nullptr;
  };
  PyObject* package_name = global(PyFunction_GET_GLOBALS(parse), "__package__");
  if (!PyString_CheckExact(name) || std::strcmp(PyString_AS_STRING(name), "xml.etree.ElementTree") != 0 ||
      (package_name && package_name != Py_None &&
       (!PyString_CheckExact(package_name) ||
        std::strcmp(PyString_AS_STRING(package_name), "xml.etree") != 0)))
    return false;
  // The relative attempt is already known to find nothing.
  if (loaded("xml.etree.xml") != Py_None) return false;
  PyObject* expat = module_attribute(loaded("xml.parsers"), "expat");
  PyObject* create = module_attribute(expat, "ParserCreate");
  PyObject* pyexpat = loaded("pyexpat");
  // The constructor formats version_info as three numbers; anything else
  // there would make it raise.
  PyObject* version = module_attribute(expat, "version_info");
  if (version && !(PyTuple_CheckExact(version) && PyTuple_GET_SIZE(version) == 3 &&
                   PyInt_CheckExact(PyTuple_GET_ITEM(version, 0)) &&
                   PyInt_CheckExact(PyTuple_GET_ITEM(version, 1)) &&
                   PyInt_CheckExact(PyTuple_GET_ITEM(version, 2))))
    return false;
  return is_builtin(create, "pyexpat", "ParserCreate") &&
         module_attribute(pyexpat, "ParserCreate") == create &&
         module_attribute(expat, "error") != nullptr && interpreter_expat() != nullptr;
}

// XMLParser(html=_sentinel): the default must still be the module's
// sentinel, or the constructor warns.
bool sentinel_default(PyObject* init, PyObject* parse) {
  PyObject* defaults = PyFunction_Check(init) ? PyFunction_GET_DEFAULTS(init) : nullptr;
  return defaults && PyTuple_GET_SIZE(defaults) >= 1 &&
         PyTuple_GET_ITEM(defaults, 0) == global(PyFunction_GET_GLOBALS(parse), "_sentinel");
}

// Everything ET.parse(path) reaches on a parse that succeeds.  Every name
// and text goes through the "ascii" codec (XMLParser._fixtext).
const Reach& parse_reach() {
  static const Reach reach(
      {
          {"", E::twin_function(&L::etree, "parse")},
          {"__builtins__", E::own_builtins()},
          {"ElementTree", E::twin_class(&L::etree, "ElementTree")},
          {"XMLParser", E::twin_class(&L::etree, "XMLParser")},
          {"XMLParser.__init__", E::test(sentinel_default)},
          {"TreeBuilder", E::twin_class(&L::etree, "TreeBuilder")},
          {"Element", E::twin_class(&L::etree, "Element")},
          {"open", E::builtin("__builtin__", "open")},
          {"hasattr", E::builtin("__builtin__", "hasattr")},
          {"range", E::builtin("__builtin__", "range")},
          {"len", E::builtin("__builtin__", "len")},
          {"__import__", E::builtin("__builtin__", "__import__")},
          {"UnicodeError", E::object(PyExc_UnicodeError)},
          {"__name__", E::test(expat_import_is_own)},
      },
      "ascii", kParseDepth);
  return reach;
}

// The classes a native parse makes its document of.
struct DocumentClasses {
  PyTypeObject* tree;
  PyTypeObject* element;
};

bool is_ascii(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

// XMLParser._fixtext of the text pyexpat would decode: a byte string when
// ASCII, else unicode.
Ref text_value(const char* s, size_t n) {
  if (is_ascii(s, n)) return Ref::steal(PyString_FromStringAndSize(s, static_cast<Py_ssize_t>(n)));
  return Ref::steal(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "strict"));
}

// The builder: expat's events turned into elements as TreeBuilder would.
class Builder {
 public:
  Builder(const PyExpat_CAPI* expat, const DocumentClasses& classes)
      : expat_(expat), classes_(classes) {}

  ~Builder() {
    if (parser_) expat_->ParserFree(parser_);
  }

  // Hands expat the next block of the document (the last one with `final`);
  // false once the document is declined.
  bool feed(const char* data, size_t size, bool final) {
    if (!parser_ && !begin()) return false;
    XML_Status status = expat_->Parse(parser_, data, static_cast<int>(size), final);
    return status == XML_STATUS_OK && !declined_;
  }

  // After the final block: the root element, or an empty Ref when declined.
  Ref finish() {
    if (declined_ || !root_ || !open_.empty()) return Ref();
    return std::move(root_);
  }

 private:
  bool begin() {
    if (!tag_ || !attrib_ || !children_ || !text_ || !tail_) return false;
    parser_ = new_parser(expat_);
    if (!parser_) return false;
    expat_->SetUserData(parser_, this);
    expat_->SetDefaultHandlerExpand(parser_, &Builder::on_default);
    expat_->SetElementHandler(parser_, &Builder::on_start, &Builder::on_end);
    expat_->SetCharacterDataHandler(parser_, &Builder::on_data);
    expat_->SetCommentHandler(parser_, &Builder::on_comment);
    expat_->SetProcessingInstructionHandler(parser_, &Builder::on_instruction);
    return true;
  }

  static Builder& of(void* user_data) { return *static_cast<Builder*>(user_data); }

  // The handlers run inside expat's C frames, which no C++ exception may
  // cross: a failed allocation declines there.
  static void on_start(void* user_data, const XML_Char* name, const XML_Char** attributes) {
    Builder& b = of(user_data);
    try {
      if (!b.declined_ && !b.start(name, attributes)) b.decline();
    } catch (const std::exception&) {
      b.decline();
    }
  }
  static void on_end(void* user_data, const XML_Char*) {
    Builder& b = of(user_data);
    if (!b.declined_ && !b.end()) b.decline();
  }
  static void on_data(void* user_data, const XML_Char* s, int length) {
    Builder& b = of(user_data);
    try {
      if (!b.declined_) b.data_.append(s, static_cast<size_t>(length));
    } catch (const std::exception&) {
      b.decline();
    }
  }
  // Comments and processing instructions are dropped, but pyexpat decodes
  // what expat hands its handlers first, and fails the parse on a byte
  // sequence that is not UTF-8: so must we.
  static void on_comment(void* user_data, const XML_Char* data) {
    of(user_data).require_utf8(data, std::strlen(data));
  }
  static void on_instruction(void* user_data, const XML_Char* target, const XML_Char* data) {
    of(user_data).require_utf8(target, std::strlen(target));
    of(user_data).require_utf8(data, std::strlen(data));
  }
  // What reaches the default handler without a document type is markup the
  // builder ignores; a DOCTYPE, or an entity left unexpanded, is the
  // interpreter's to handle.
  static void on_default(void* user_data, const XML_Char* s, int length) {
    if ((length >= 9 && std::memcmp(s, "<!DOCTYPE", 9) == 0) || (length > 0 && s[0] == '&'))
      of(user_data).decline();
    else
      of(user_data).require_utf8(s, static_cast<size_t>(length));
  }

  void require_utf8(const char* s, size_t n) {
    if (declined_ || is_ascii(s, n)) return;
    if (!Ref::steal(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "strict"))) decline();
  }

  void decline() {
    declined_ = true;
    PyErr_Clear();
  }

  // XMLParser._fixname: memoised per parse.
  PyObject* name_value(const char* expat_name) {
    return names_.value(expat_name, [&](const char* s, size_t n) { return text_value(s, n); });
  }


  // TreeBuilder._flush.  The element's attributes go straight into its
  // dictionary, where setting them on the instance puts them: the class
  // has no descriptor or __setattr__ of its own for them (it is the
  // interpreter's own Element).
  bool flush() {
    if (data_.empty()) return true;
    bool ok = true;
    if (last_) {
      Ref text = text_value(data_.data(), data_.size());
      ok = text && PyDict_SetItem(last_dict_, after_end_ ? tail_ : text_, text.get()) == 0;
    }
    data_.clear();
    return ok;
  }

  // The copy of XMLParser._start_list's dictionary that Element.__init__
  // makes.  A new reference; nullptr on failure.
  PyObject* attributes_given(const XML_Char** attributes) {
    Ref given = Ref::steal(PyDict_New());
    if (!given) return nullptr;
    for (const XML_Char** a = attributes; a[0]; a += 2) {
      PyObject* key = name_value(a[0]);
      Ref value = text_value(a[1], std::strlen(a[1]));
      if (!key || !value || PyDict_SetItem(given.get(), key, value.get()) < 0) return nullptr;
    }
    return PyDict_Copy(given.get());
  }

  // TreeBuilder.start(tag, attrib) with Element(tag, attrib).
  bool start(const XML_Char* name, const XML_Char** attributes) {
    if (!flush()) return false;
    PyObject* tag = name_value(name);
    if (!tag) return false;
    // Element.__init__ copies the dictionary it is given; the copy of an
    // empty one is a new empty one.
    Ref attrib = Ref::steal(attributes[0] ? attributes_given(attributes) : PyDict_New());
    Ref children = Ref::steal(PyList_New(0));
    Ref element = Ref::steal(classes_.element->tp_alloc(classes_.element, 0));
    if (!attrib || !children || !element) return false;
    // Element.__init__'s three assignments, in its order: the instance's
    // dictionary, made on the first, holds them.
    PyObject** dict_slot = _PyObject_GetDictPtr(element.get());
    if (!dict_slot || *dict_slot) return false;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || PyDict_SetItem(dict.get(), tag_, tag) < 0 ||
        PyDict_SetItem(dict.get(), attrib_, attrib.get()) < 0 ||
        PyDict_SetItem(dict.get(), children_, children.get()) < 0)
      return false;
    *dict_slot = dict.release();  // the element owns it now
    last_dict_ = *dict_slot;
    if (!open_.empty()) {
      if (PyList_Append(open_.back().children, element.get()) < 0) return false;
    } else if (!root_) {
      root_ = Ref::borrow(element.get());
    } else {
      return false;  // a second root cannot come from expat
    }
    last_ = element.get();  // held by its parent's children or as the root
    open_.push_back({element.get(), last_dict_, children.get()});
    after_end_ = false;
    return true;
  }

  // TreeBuilder.end(tag).
  bool end() {
    if (!flush() || open_.empty()) return false;
    last_ = open_.back().element;
    last_dict_ = open_.back().dict;
    open_.pop_back();
    after_end_ = true;
    return true;
  }

  struct Open {
    PyObject* element;   // borrowed: owned by its parent's children or root_
    PyObject* dict;      // borrowed: the element's own dictionary
    PyObject* children;  // borrowed: owned by the element
  };

  const PyExpat_CAPI* expat_;
  DocumentClasses classes_;
  XML_Parser parser_ = nullptr;
  // The element attributes TreeBuilder and Element set, in that order.
  PyObject* const tag_ = interned("tag");
  PyObject* const attrib_ = interned("attrib");
  PyObject* const children_ = interned("_children");
  PyObject* const text_ = interned("text");
  PyObject* const tail_ = interned("tail");
  Ref root_;
  std::vector<Open> open_;
  PyObject* last_ = nullptr;  // borrowed, as above
  PyObject* last_dict_ = nullptr;  // its dictionary, borrowed
  bool after_end_ = false;
  bool declined_ = false;
  std::string data_;
  // The names met so far, each made once, found through an open-addressed
  // table of their positions.
  NameMemo names_;
};

Ref parse_natively(PyObject* parse, PyObject* path, Precheck* before) {
  // The refusal of named pipes is a stat before any open: not even a
  // non-blocking open may reach a pipe, where a writer waiting would see it.
  // A stat of the path that finds a regular file is the one that refusal
  // makes, and passes; it also gives the size the reads stop at.
  const char* name = plain_path(path);
  struct stat st;
  bool regular = name && stat(name, &st) == 0 && S_ISREG(st.st_mode);
  if (before) regular ? before->waive() : before->ensure();
  if (!regular) return Ref();
  const Reach& reach = parse_reach();
  if (!reach.allows(parse)) return Ref();
  DocumentClasses classes{reinterpret_cast<PyTypeObject*>(reach.found("ElementTree")),
                          reinterpret_cast<PyTypeObject*>(reach.found("Element"))};
  Ref root = read_document<Builder>(name, st, interpreter_expat(), classes);
  if (!root) {
    PyErr_Clear();
    return Ref();
  }
  // ElementTree() then its parse: a tree whose one attribute is _root.
  Ref tree = Ref::steal(classes.tree->tp_alloc(classes.tree, 0));
  PyObject* root_name = interned("_root");
  if (!tree || !root_name || PyObject_SetAttr(tree.get(), root_name, root.get()) < 0) {
    PyErr_Clear();
    return Ref();
  }
  return tree;
}

}  // namespace

bool parses_natively() { return true; }

bool parse_is_own(PyObject* parse) {
  return stand_in<bool>(nullptr, [&] { return parse_reach().allows(parse); });
}

Ref parse(PyObject* parse, PyObject* path, Precheck* before) {
  return stand_in<Ref>(&Timings::parse, [&] { return parse_natively(parse, path, before); });
}

}  // namespace corvane::native
