#include "command/class_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "native/expat.h"

namespace corvane::command {

// Bytes outside ASCII pass through unchanged. "White Fish" and "white_fish" both give "whitefish";
// a name made of separators alone gives the empty key, as an empty name does.
std::string class_key(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '-' || c == '_') continue;
    key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

namespace {

// Where the scan is in the document: depth 1 is the root, 2 its children.
struct Scan {
  // Raised on entry to start() and lowered last in end(), so both handlers see an element at the
  // same depth.
  int depth = 0;
  bool in_object = false, named = false, in_name = false, name_done = false;
  std::string text;
  std::vector<std::string> names;
};

void start(void* data, const XML_Char* tag, const XML_Char**) {
  Scan& s = *static_cast<Scan*>(data);
  ++s.depth;
  if (s.depth == 2) {
    s.in_object = std::strcmp(tag, "object") == 0;
    s.named = false;
  } else if (s.depth == 3 && s.in_object && !s.named && std::strcmp(tag, "name") == 0) {
    s.in_name = true;
    s.name_done = false;
    s.text.clear();
  } else if (s.in_name) {
    s.name_done = true;  // an element's text ends at its first child
  }
}

// " Person\n" is stored as "Person". A name that is empty or all whitespace is still stored, as
// "", and setting `named` makes start() pass over later `name` children of the same object.
void end(void* data, const XML_Char*) {
  Scan& s = *static_cast<Scan*>(data);
  if (s.depth == 3 && s.in_name) {
    size_t first = s.text.find_first_not_of(" \t\r\n");
    s.names.push_back(first == std::string::npos
                          ? std::string()
                          : s.text.substr(first, s.text.find_last_not_of(" \t\r\n") - first + 1));
    s.in_name = false;
    s.named = true;
  }
  --s.depth;
}

// Appends, because expat may deliver one run of text in several calls. For "a<b>c</b>d" only "a"
// is kept.
void characters(void* data, const XML_Char* text, int length) {
  Scan& s = *static_cast<Scan*>(data);
  if (s.in_name && !s.name_done && s.depth == 3) s.text.append(text, static_cast<size_t>(length));
}

// Reads from the descriptor's current position and leaves it open; a read error discards what was
// already read.
std::optional<std::string> content_of(int fd) {
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

std::optional<std::vector<std::string>> scan_object_names(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a named pipe without a writer; the fstat() below
  // then turns the pipe away.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::string>> names;
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) names = scan_object_names(fd);
  close(fd);
  return names;
}

std::optional<std::vector<std::string>> scan_object_names(int fd) {
  const PyExpat_CAPI* expat = native::interpreter_expat();
  if (!expat) return std::nullopt;
  std::optional<std::string> content = content_of(fd);
  if (!content || content->size() > INT_MAX) return std::nullopt;
  // The separator the interpreter's XMLParser gives, so that a name in a
  // namespace is not taken for a plain one.
  XML_Parser parser = expat->ParserCreate_MM(nullptr, nullptr, "}");
  if (!parser) return std::nullopt;
  Scan scan;
  expat->SetUserData(parser, &scan);
  expat->SetElementHandler(parser, start, end);
  expat->SetCharacterDataHandler(parser, characters);
  bool parsed = expat->Parse(parser, content->data(), static_cast<int>(content->size()), 1) ==
                XML_STATUS_OK;
  expat->ParserFree(parser);
  if (!parsed) return std::nullopt;
  return std::move(scan.names);
}

std::vector<ClassCounts> near_duplicate_classes(const ClassCounts& counts) {
  std::map<std::string, ClassCounts> by_key;
  for (const auto& [name, count] : counts) by_key[class_key(name)][name] = count;
  // Key order is not first-name order: {"B", "b"} has the later key but comes before {"a", "a-"}.
  // Each name has one key, so no two groups share a first name.
  std::map<std::string, ClassCounts> groups;  // by first name
  for (auto& [key, group] : by_key)
    if (group.size() > 1) groups[group.begin()->first] = std::move(group);
  std::vector<ClassCounts> found;
  for (auto& [first_name, group] : groups) found.push_back(std::move(group));
  return found;
}

}  // namespace corvane::command
