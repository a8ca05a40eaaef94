#include "merge/rename.h"

#include "host/ops.h"
#include "host/strings.h"

namespace corvane {
namespace {

// The encodings whose bytes spell an ASCII or UTF-8 text as UTF-8 does.
bool spelled_as_utf8(std::string encoding) {
  for (char& c : encoding) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return encoding == "utf-8" || encoding == "utf8" || encoding == "us-ascii" || encoding == "ascii";
}

// Whether the document's bytes could spell a text other than as its own
// bytes: a reference (&), a comment, CDATA section or DOCTYPE (<!), a
// processing instruction inside it (<? past the declaration), a NUL (a
// wider encoding), or a declared encoding other than UTF-8's kin.
bool spelled_otherwise(std::string_view d) {
  if (d.find('\0') != d.npos || d.find('&') != d.npos || d.find("<!") != d.npos) return true;
  size_t start = d.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::string_view body = d.substr(start);
  // Without a declaration every "<?" is a processing instruction, which the
  // parser drops from a text it splits: `<name>d<?x?>og</name>` is "dog".
  if (!body.starts_with("<?")) return body.find("<?") != body.npos;
  size_t end = body.find("?>");
  if (end == body.npos) return true;
  if (body.find("<?", 2) != body.npos) return true;
  std::string_view declaration = body.substr(0, end);
  size_t at = declaration.find("encoding");
  if (at == declaration.npos) return false;
  size_t quote = declaration.find_first_of("\"'", at);
  if (quote == declaration.npos) return true;
  size_t close = declaration.find(declaration[quote], quote + 1);
  if (close == declaration.npos) return true;
  return !spelled_as_utf8(std::string(declaration.substr(quote + 1, close - quote - 1)));
}

// Whether ">text<" is in the document, or the text could be spelled with
// a line break the parser makes of CR.
bool may_spell(std::string_view document, const std::string& text) {
  if (text.find('\n') != text.npos) return true;
  std::string tagged = ">" + text + "<";
  return document.find(tagged) != document.npos;
}

// The children of <element>: the element itself when its class iterates
// (3's C Element), else <element>[:], one call where iterating a class
// without an iterator of its own (2.7's Element) calls its __getitem__
// once for each child.
Ref children_of(const Ref& element) {
  if (Py_TYPE(element.get())->tp_iter) return Ref::borrow(element.get());
  return check(PySequence_GetSlice(element.get(), 0, PY_SSIZE_T_MAX));
}

// Calls visit(child) for each element of the sequence <children>, until it
// answers true.
template <class Visit>
void each_of(const Ref& children, Visit visit) {
  if (PyList_CheckExact(children.get())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i)
      if (visit(Ref::borrow(PyList_GET_ITEM(children.get(), i)))) return;
    return;
  }
  Ref iterator = check(PyObject_GetIter(children.get()));
  while (Ref child = Ref::steal(PyIter_Next(iterator.get())))
    if (visit(child)) return;
  if (PyErr_Occurred()) throw HostError();
}

// Whether <element>'s tag is <tag>.
bool tagged(const Module& m, const Ref& element, const Ref& tag) {
  int same = PyObject_RichCompareBool(element.attr(m.names.tag).get(), tag.get(), Py_EQ);
  if (same < 0) throw HostError();
  return same != 0;
}

}  // namespace

Renaming::Renaming(std::vector<ClassRename> renames) : renames_(std::move(renames)) {
  for (size_t i = 0; i < renames_.size(); ++i) {
    by_from_.emplace(renames_[i].from, i);
    to_found_.emplace(renames_[i].to, false);
  }
  objects_.assign(renames_.size(), 0);
  to_texts_.resize(renames_.size());
}

long Renaming::rename(const Module& m, const Ref& object, bool tally) {
  const Names& n = m.names;
  // The first child tagged "name", as find("name") finds it.
  Ref name;
  each_of(children_of(object), [&](const Ref& child) {
    if (tagged(m, child, n.name)) name = Ref::borrow(child.get());
    return static_cast<bool>(name);
  });
  if (!name) return 0;
  Ref text = name.attr(n.text);
  if (!PyUnicode_Check(text.get()) && !PyBytes_Check(text.get())) return 0;
  std::string found = text_bytes(text);
  auto rename = by_from_.find(found);
  if (rename == by_from_.end()) {
    if (tally) {
      auto to = to_found_.find(found);
      if (to != to_found_.end()) to->second = true;
    }
    return 0;
  }
  size_t i = rename->second;
  if (!to_texts_[i]) to_texts_[i] = element_text(renames_[i].to);
  check_status(PyObject_SetAttr(name.get(), n.text.get(), to_texts_[i].get()));
  if (tally) ++objects_[i];
  return 1;
}

long Renaming::rename_root(const Module& m, const Ref& root, bool tally) {
  long renamed = 0;
  each_of(children_of(root), [&](const Ref& child) {
    if (tagged(m, child, m.names.object)) renamed += rename(m, child, tally);
    return false;
  });
  return renamed;
}

long Renaming::rename_objects(const Module& m, const Ref& objects, bool tally) {
  long renamed = 0;
  each_of(objects, [&](const Ref& object) {
    renamed += rename(m, object, tally);
    return false;
  });
  return renamed;
}

bool Renaming::may_hold(std::string_view document) const {
  if (spelled_otherwise(document)) return true;
  for (const ClassRename& r : renames_)
    if (may_spell(document, r.from) || may_spell(document, r.to)) return true;
  return false;
}

long Renaming::renamed() const {
  long total = 0;
  for (long count : objects_) total += count;
  return total;
}

bool Renaming::found_as_class(const std::string& to) const {
  auto found = to_found_.find(to);
  return found != to_found_.end() && found->second;
}

}  // namespace corvane
