#include "merge/rename.h"

#include "host/ops.h"
#include "host/strings.h"
#include "merge/repeats.h"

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
  if (!body.starts_with("<?")) return false;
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
  Ref name = first_child(m, object, n.name);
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
  Ref iterator = check(PyObject_GetIter(root.get()));
  while (Ref child = Ref::steal(PyIter_Next(iterator.get()))) {
    int is_object = PyObject_RichCompareBool(child.attr(m.names.tag).get(), m.names.object.get(), Py_EQ);
    if (is_object < 0) throw HostError();
    if (is_object) renamed += rename(m, child, tally);
  }
  if (PyErr_Occurred()) throw HostError();
  return renamed;
}

long Renaming::rename_objects(const Module& m, const Ref& objects, bool tally) {
  long renamed = 0;
  Ref iterator = check(PyObject_GetIter(objects.get()));
  while (Ref object = Ref::steal(PyIter_Next(iterator.get()))) renamed += rename(m, object, tally);
  if (PyErr_Occurred()) throw HostError();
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
