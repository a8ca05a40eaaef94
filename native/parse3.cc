// ET.parse(path) on 3.9 to 3.13: the tree the interpreter's own call
// makes, built from expat's events as the C accelerator builds it.
//
// The interpreter's call: ET.parse makes ElementTree(), whose parse opens
// the file with open(path, "rb"), makes XMLParser() (the accelerator's,
// which has _parse_whole) and has it parse the whole file into the
// TreeBuilder it made for itself, with no factories.  In C, then:
// - expat's parser has "}" as namespace separator and the interpreter's
//   hash salt;
// - a name becomes "{uri}local" when it has a namespace, decoded from UTF-8
//   (strict), memoised per parse so that equal names share one str;
// - each element is the accelerator's own Element, with its tag and, when
//   it has any, the dictionary of its attributes in document order (values
//   decoded the same way), appended to its parent as it starts;
// - the text since the last start or end becomes the text of the element
//   last started, or the tail of the one last ended, joined (the builder's
//   lazily joined list reads as the same str);
// - a comment is decoded, and dropped; a processing instruction is dropped
//   unread.
// A DOCTYPE (its handler, and the entities it may declare), an encoding
// expat does not know by itself (the accelerator's handler for those asks
// the codecs), and any error are declined and left to the interpreter,
// which reads the file for itself and raises its own exception.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "host/interpreter.h"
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
// ET.parse, ElementTree() and its __init__, ElementTree.parse, and the C
// calls of open(), XMLParser() and _parse_whole with the file's reads.
constexpr int kParseDepth = 12;

// The class `name` of the loaded C accelerator: the attribute of the
// module _elementtree, a class nothing can change, named as the
// accelerator names it.  nullptr for anything else.
PyTypeObject* accelerator_class(const char* name, const char* qualified_name) {
  PyObject* key = interned("_elementtree");
  PyObject* module = key ? PyDict_GetItem(PyImport_GetModuleDict(), key) : nullptr;
  if (!module || !PyModule_CheckExact(module)) return nullptr;
  PyModuleDef* definition = PyModule_GetDef(module);
  PyObject* value = module_attribute(module, name);
  if (!definition || !definition->m_name || std::strcmp(definition->m_name, "_elementtree") != 0 ||
      !value || !PyType_Check(value))
    return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(value);
  if (!type_is_immutable(type) || std::strcmp(type->tp_name, qualified_name) != 0) return nullptr;
  return type;
}

// XMLParser() as ElementTree.parse makes it: the accelerator's own.
bool accelerator_parser(PyObject* value, PyObject*) {
  PyTypeObject* parser = accelerator_class("XMLParser", "xml.etree.ElementTree.XMLParser");
  return parser && value == reinterpret_cast<PyObject*>(parser);
}

// Everything ET.parse(path) reaches on a parse that succeeds, from the
// function: ElementTree() and ElementTree.parse (the class's own namespace),
// the open and the parser.  What the parser does from there is C of the
// accelerator's and the io module's, which nothing can replace.
const Reach& parse_reach() {
  static const Reach reach(
      {
          {"", E::twin_function(&L::etree, "parse")},
          {"__builtins__", E::own_builtins()},
          {"ElementTree", E::twin_class(&L::etree, "ElementTree")},
          {"hasattr", E::builtin("builtins", "hasattr")},
          {"open", E::builtin("io", "open"), 0, 0x030C0000},
          {"open", E::builtin("_io", "open"), 0x030C0000},
          {"XMLParser", E::test(accelerator_parser)},
      },
      nullptr, kParseDepth);
  return reach;
}

// The accelerator's Element as the builder makes it: by the class's own
// tp_new (element_new, before __init__), with its tag, attrib, text and
// tail set through the class's own setters and children added by its own
// append, so that each element is what the accelerator's builder makes.
struct ElementClass {
  enum Field { kTag, kAttrib, kText, kTail, kFields };
  PyTypeObject* type = nullptr;
  PyGetSetDef* fields[kFields] = {};
  PyObject* append = nullptr;  // the method descriptor, held by the class

  bool set(PyObject* element, Field field, PyObject* value) const {
    return fields[field]->set(element, value, fields[field]->closure) == 0;
  }
};

bool element_class(ElementClass* element) {
  element->type = accelerator_class("Element", "xml.etree.ElementTree.Element");
  if (!element->type) return false;
  PyObject* names = element->type->tp_dict;
  static const char* const field_names[] = {"tag", "attrib", "text", "tail"};
  for (int i = 0; i < ElementClass::kFields; ++i) {
    PyObject* key = interned(field_names[i]);
    PyObject* descriptor = key && names ? PyDict_GetItem(names, key) : nullptr;
    if (!descriptor || Py_TYPE(descriptor) != &PyGetSetDescr_Type) return false;
    PyGetSetDef* field = reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset;
    if (!field || !field->set) return false;
    element->fields[i] = field;
  }
  PyObject* key = interned("append");
  element->append = key && names ? PyDict_GetItem(names, key) : nullptr;
  return element->append && Py_TYPE(element->append) == &PyMethodDescr_Type;
}

bool is_ascii(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

Ref decoded(const char* s, size_t n) {
  return Ref::steal(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "strict"));
}

// The builder: expat's events turned into elements as the accelerator's
// XMLParser and TreeBuilder would.
class Builder {
 public:
  Builder(const PyExpat_CAPI* expat, const ElementClass& element)
      : expat_(expat), element_(element) {}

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
    no_arguments_ = Ref::steal(PyTuple_New(0));
    if (!no_arguments_ || !element_.type) return false;
    // The accelerator's memory suite, for expat's allocations to be where
    // the interpreter's parse would have them.
    static const XML_Memory_Handling_Suite memory = {PyMem_Malloc, PyMem_Realloc, PyMem_Free};
    parser_ = new_parser(expat_, &memory);
    if (!parser_) return false;
    expat_->SetUserData(parser_, this);
    expat_->SetElementHandler(parser_, &Builder::on_start, &Builder::on_end);
    expat_->SetDefaultHandlerExpand(parser_, &Builder::on_default);
    expat_->SetCharacterDataHandler(parser_, &Builder::on_data);
    expat_->SetCommentHandler(parser_, &Builder::on_comment);
    expat_->SetProcessingInstructionHandler(parser_, &Builder::on_instruction);
    expat_->SetStartDoctypeDeclHandler(parser_, &Builder::on_doctype);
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
    // Text before the root is none of the builder's (expat gives none).
    if (b.declined_ || !b.last_) return;
    try {
      b.data_.append(s, static_cast<size_t>(length));
      b.has_data_ = true;
    } catch (const std::exception&) {
      b.decline();
    }
  }
  // A comment is decoded before the builder drops it, and a byte sequence
  // that is not UTF-8 fails the interpreter's parse there.
  static void on_comment(void* user_data, const XML_Char* data) {
    Builder& b = of(user_data);
    size_t n = std::strlen(data);
    if (!b.declined_ && !is_ascii(data, n) && !decoded(data, n)) b.decline();
  }
  // Neither read nor kept, but handled: expat's default handler never sees it.
  static void on_instruction(void*, const XML_Char*, const XML_Char*) {}
  // An entity reference left unexpanded is the interpreter's to look up;
  // anything else the default handler gets, it ignores.
  static void on_default(void* user_data, const XML_Char* s, int length) {
    if (length >= 2 && s[0] == '&') of(user_data).decline();
  }
  static void on_doctype(void* user_data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    of(user_data).decline();
  }

  void decline() {
    declined_ = true;
    PyErr_Clear();
  }

  // makeuniversal: memoised per parse.
  PyObject* name_value(const char* expat_name) {
    return names_.value(expat_name, [&](const char* s, size_t n) { return decoded(s, n); });
  }


  // treebuilder_flush_data: the text joined since the last event, as the
  // text of the element last started or the tail of the one last ended.
  bool flush() {
    if (!has_data_) return true;
    has_data_ = false;
    Ref text = decoded(data_.data(), data_.size());
    data_.clear();
    return text && element_.set(last_, after_end_ ? ElementClass::kTail : ElementClass::kText,
                                text.get());
  }

  // expat_start_handler: the tag, then the attributes (a dictionary only
  // when there are any), then treebuilder_handle_start.
  bool start(const XML_Char* name, const XML_Char** attributes) {
    PyObject* tag = name_value(name);
    if (!tag) return false;
    Ref attrib;
    if (attributes[0]) {
      attrib = Ref::steal(PyDict_New());
      if (!attrib) return false;
      for (const XML_Char** a = attributes; a[0] && a[1]; a += 2) {
        PyObject* key = name_value(a[0]);
        Ref value = decoded(a[1], std::strlen(a[1]));
        if (!key || !value || PyDict_SetItem(attrib.get(), key, value.get()) < 0) return false;
      }
    }
    if (!flush()) return false;
    PyTypeObject* type = element_.type;
    Ref element = Ref::steal(type->tp_new(type, no_arguments_.get(), nullptr));
    if (!element || !element_.set(element.get(), ElementClass::kTag, tag) ||
        (attrib && !element_.set(element.get(), ElementClass::kAttrib, attrib.get())))
      return false;
    if (!open_.empty()) {
      PyObject* arguments[] = {open_.back(), element.get()};
      Ref appended = Ref::steal(PyObject_Vectorcall(element_.append, arguments, 2, nullptr));
      if (!appended) return false;
    } else if (!root_) {
      root_ = Ref::borrow(element.get());
    } else {
      return false;  // a second root cannot come from expat
    }
    last_ = element.get();  // held by its parent or as the root
    open_.push_back(last_);
    after_end_ = false;
    return true;
  }

  // treebuilder_handle_end.
  bool end() {
    if (!flush() || open_.empty()) return false;
    last_ = open_.back();
    open_.pop_back();
    after_end_ = true;
    return true;
  }

  const PyExpat_CAPI* expat_;
  const ElementClass& element_;
  XML_Parser parser_ = nullptr;
  Ref no_arguments_;  // the empty tuple tp_new is given
  Ref root_;
  std::vector<PyObject*> open_;  // borrowed: each held by its parent or root_
  PyObject* last_ = nullptr;     // borrowed, as above
  bool after_end_ = false;
  bool declined_ = false;
  // The text since the last start or end, and whether expat gave any (an
  // empty piece is text too).
  std::string data_;
  bool has_data_ = false;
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
  ElementClass element;
  const PyExpat_CAPI* expat = nullptr;
  if (!reach.allows(parse) || !element_class(&element) || !(expat = interpreter_expat()))
    return Ref();
  Ref root = read_document<Builder>(name, st, expat, element);
  // An interrupt that came during the parse is the interpreter's to raise,
  // from inside its own parse.
  if (!root || interrupt_pending()) {
    PyErr_Clear();
    return Ref();
  }
  // ElementTree(): the instance object.__new__ makes, whose __init__ binds
  // _root, which the parse binds again to the root.
  auto* tree_class = reinterpret_cast<PyTypeObject*>(reach.found("ElementTree"));
  Ref no_arguments = Ref::steal(PyTuple_New(0));
  Ref tree = no_arguments ? Ref::steal(tree_class->tp_new(tree_class, no_arguments.get(), nullptr))
                          : Ref();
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
  return stand_in<bool>(nullptr, [&] {
    ElementClass element;
    return parse_reach().allows(parse) && element_class(&element);
  });
}

// The accelerator's Element finds a plain tag in C, and ElementTree's
// findall, of the class parse_is_own checked, looks up no global.
bool finds_are_own(PyObject*) { return kEnabled; }

Ref parse(PyObject* parse, PyObject* path, Precheck* before) {
  return stand_in<Ref>(&Timings::parse, [&] { return parse_natively(parse, path, before); });
}

}  // namespace corvane::native
