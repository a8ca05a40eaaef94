#include "notes/class_inventory.h"

#include <Python.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "native/expat.h"
#include "native/files.h"

namespace corvane::command::observe {
namespace {

// pyexpat's table, importing pyexpat the first time.
const PyExpat_CAPI* expat() {
  if (const PyExpat_CAPI* table = native::interpreter_expat()) return table;
  PyObject* imported = PyImport_ImportModule("pyexpat");
  if (!imported) {
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(imported);  // the module table holds it
  return native::interpreter_expat();
}

std::string stripped(const std::string& text) {
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Root, object, name: depth 1, 2 and 3 of the document.
struct Scan {
  int depth = 0;
  bool in_object = false, object_named = false, in_name = false;
  std::string name;
  std::map<std::string, long> found;

  static Scan& of(void* data) { return *static_cast<Scan*>(data); }
  static void on_start(void* data, const XML_Char* tag, const XML_Char**) {
    Scan& s = of(data);
    ++s.depth;
    if (s.depth == 2 && std::strcmp(tag, "object") == 0) {
      s.in_object = true;
      s.object_named = false;
    } else if (s.depth == 3 && s.in_object && !s.object_named && std::strcmp(tag, "name") == 0) {
      s.in_name = true;
      s.name.clear();
    }
  }
  static void on_end(void* data, const XML_Char*) {
    Scan& s = of(data);
    if (s.depth == 3 && s.in_name) {
      s.in_name = false;
      s.object_named = true;
      ++s.found[stripped(s.name)];
    } else if (s.depth == 2) {
      s.in_object = false;
    }
    --s.depth;
  }
  static void on_data(void* data, const XML_Char* text, int length) {
    Scan& s = of(data);
    constexpr size_t kLongestName = 4096;  // a name is a word, not a book
    if (s.in_name && s.depth == 3 && s.name.size() < kLongestName)
      s.name.append(text, static_cast<size_t>(length));
  }
};

bool declares_document_type(std::string_view start) {
  static const std::string_view forms[] = {
      "<!DOCTYPE", std::string_view("<\0!\0D\0O\0C\0T\0Y\0P\0E\0", 18),
      std::string_view("\0<\0!\0D\0O\0C\0T\0Y\0P\0E", 18)};
  for (std::string_view form : forms)
    if (start.find(form) != std::string_view::npos) return true;
  return false;
}

}  // namespace

void ClassInventory::read(const std::string& path) {
  const PyExpat_CAPI* x = expat();
  int fd = x ? native::open_to_look(path.c_str(), true, nullptr) : -1;
  if (fd < 0) {
    ++unread;
    return;
  }
  XML_Parser parser = x->ParserCreate_MM(nullptr, nullptr, "}");
  Scan scan;
  bool ok = parser != nullptr;
  if (ok) {
    x->SetUserData(parser, &scan);
    x->SetElementHandler(parser, &Scan::on_start, &Scan::on_end);
    x->SetCharacterDataHandler(parser, &Scan::on_data);
  }
  // The root element comes after any document type declaration, so the
  // first block tells whether there is one.
  static char block[1 << 16];  // one document at a time
  bool first = true;
  while (ok) {
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      ok = false;
      break;
    }
    if (first && declares_document_type(std::string_view(block, static_cast<size_t>(got)))) {
      ok = false;
      break;
    }
    first = false;
    ok = x->Parse(parser, block, static_cast<int>(got), got == 0) == XML_STATUS_OK;
    if (got == 0) break;
  }
  if (parser) x->ParserFree(parser);
  close(fd);
  if (!ok) {
    ++unread;
    return;
  }
  ++documents;
  for (const auto& [name, count] : scan.found) objects[name] += count;
}

}  // namespace corvane::command::observe
