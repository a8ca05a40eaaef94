#include "notes/class_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "native/expat.h"
#include "native/files.h"

namespace corvane::command {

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

void characters(void* data, const XML_Char* text, int length) {
  Scan& s = *static_cast<Scan*>(data);
  if (s.in_name && !s.name_done && s.depth == 3) s.text.append(text, static_cast<size_t>(length));
}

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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';  // no ':'
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The plain form, read by hand: the same handlers as expat's, given what
// expat would give them.  Any byte or construct outside the form declines.
class PlainReader {
 public:
  explicit PlainReader(std::string_view d) : d_(d) {}

  std::optional<std::vector<std::string>> read() {
    for (char c : d_)
      if (!is_space(c) && (c < 0x20 || c > 0x7E)) return std::nullopt;
    while (at_ < d_.size()) {
      bool fine = d_[at_] == '<' ? tag() : text();
      if (!fine) return std::nullopt;
    }
    if (!root_closed_) return std::nullopt;
    return std::move(scan_.names);
  }

 private:
  // Character data up to the next tag: whitespace only outside the root.
  bool text() {
    size_t end = std::min(d_.find('<', at_), d_.size());
    std::string_view text = d_.substr(at_, end - at_);
    at_ = end;
    if (open_.empty()) return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (text.find('&') != std::string_view::npos || text.find("]]>") != std::string_view::npos)
      return false;
    if (text.find('\r') == std::string_view::npos) {
      characters(&scan_, text.data(), static_cast<int>(text.size()));
      return true;
    }
    // Line ends reach the handlers as "\n" alone.
    std::string normal;
    for (size_t i = 0; i < text.size(); ++i) {
      normal += text[i] == '\r' ? '\n' : text[i];
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    characters(&scan_, normal.data(), static_cast<int>(normal.size()));
    return true;
  }

  std::string_view name() {
    size_t start = at_;
    if (at_ < d_.size() && is_name_start(d_[at_]))
      while (++at_ < d_.size() && is_name_char(d_[at_])) {
      }
    return d_.substr(start, at_ - start);
  }

  bool skip_space() {
    size_t start = at_;
    while (at_ < d_.size() && is_space(d_[at_])) ++at_;
    return at_ > start;
  }

  bool tag() {
    ++at_;  // '<'
    if (at_ < d_.size() && d_[at_] == '/') {
      ++at_;
      std::string_view closed = name();
      skip_space();
      if (closed.empty() || open_.empty() || closed != open_.back() || !consume('>'))
        return false;
      open_.pop_back();
      end(&scan_, nullptr);
      root_closed_ = open_.empty();
      return true;
    }
    std::string_view opened = name();
    if (opened.empty() || root_closed_) return false;
    std::vector<std::string_view> attributes;
    for (;;) {
      bool spaced = skip_space();
      if (consume('>')) break;
      if (consume('/')) {
        if (!consume('>')) return false;
        start_element(opened);
        return element_ended();
      }
      std::string_view attribute = name();
      if (!spaced || attribute.empty() || attribute.substr(0, 5) == "xmlns") return false;
      for (std::string_view earlier : attributes)
        if (earlier == attribute) return false;
      attributes.push_back(attribute);
      skip_space();
      if (!consume('=')) return false;
      skip_space();
      if (at_ >= d_.size() || (d_[at_] != '"' && d_[at_] != '\'')) return false;
      size_t close = d_.find(d_[at_], at_ + 1);
      if (close == std::string_view::npos) return false;
      std::string_view value = d_.substr(at_ + 1, close - at_ - 1);
      if (value.find_first_of("<&") != std::string_view::npos) return false;
      at_ = close + 1;
    }
    start_element(opened);
    open_.push_back(opened);
    return true;
  }

  void start_element(std::string_view tag) {
    tag_.assign(tag);  // NUL-terminated, as expat gives it
    start(&scan_, tag_.c_str(), nullptr);
  }
  bool element_ended() {
    end(&scan_, nullptr);
    root_closed_ = open_.empty();
    return true;
  }

  bool consume(char c) {
    if (at_ >= d_.size() || d_[at_] != c) return false;
    ++at_;
    return true;
  }

  std::string_view d_;
  size_t at_ = 0;
  std::vector<std::string_view> open_;
  bool root_closed_ = false;
  std::string tag_;
  Scan scan_;
};

}  // namespace

std::optional<std::vector<std::string>> plain_object_names(std::string_view document) {
  return PlainReader(document).read();
}

std::optional<std::vector<std::string>> scan_object_names(const std::string& path) {
  struct stat status;
  int fd = native::open_to_look(path.c_str(), true, &status);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::string>> names;
  if (S_ISREG(status.st_mode)) names = scan_object_names(fd);
  close(fd);
  return names;
}

std::optional<std::vector<std::string>> scan_object_names(int fd) {
  std::optional<std::string> content = content_of(fd);
  if (!content) return std::nullopt;
  return document_object_names(*content);
}

std::optional<std::vector<std::string>> document_object_names(std::string_view content) {
  if (std::optional<std::vector<std::string>> names = plain_object_names(content)) return names;
  const PyExpat_CAPI* expat = native::interpreter_expat();
  if (!expat || content.size() > INT_MAX) return std::nullopt;
  // The separator the interpreter's XMLParser gives, so that a name in a
  // namespace is not taken for a plain one.
  XML_Parser parser = expat->ParserCreate_MM(nullptr, nullptr, "}");
  if (!parser) return std::nullopt;
  Scan scan;
  expat->SetUserData(parser, &scan);
  expat->SetElementHandler(parser, start, end);
  expat->SetCharacterDataHandler(parser, characters);
  bool parsed = expat->Parse(parser, content.data(), static_cast<int>(content.size()), 1) ==
                XML_STATUS_OK;
  expat->ParserFree(parser);
  if (!parsed) return std::nullopt;
  return std::move(scan.names);
}

std::vector<ClassCounts> near_duplicate_classes(const ClassCounts& counts) {
  std::map<std::string, ClassCounts> by_key;
  for (const auto& [name, count] : counts) by_key[class_key(name)][name] = count;
  std::map<std::string, ClassCounts> groups;  // by first name
  for (auto& [key, group] : by_key)
    if (group.size() > 1) groups[group.begin()->first] = std::move(group);
  std::vector<ClassCounts> found;
  for (auto& [first_name, group] : groups) found.push_back(std::move(group));
  return found;
}

std::vector<std::string> renames_into_one(const ClassCounts& group) {
  const std::string* into = nullptr;
  long most = -1, most_first = -1;
  for (const auto& [name, count] : group) {
    long total = count[0] + count[1];
    if (total > most || (total == most && count[0] > most_first)) {
      into = &name;
      most = total;
      most_first = count[0];
    }
  }
  std::vector<std::string> renames;
  for (const auto& [name, count] : group)
    if (&name != into) renames.push_back(name + "=" + *into);
  return renames;
}

std::string rename_option(const std::string& rename) {
  bool plain = !rename.empty();
  for (char c : rename)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("-_.=+,:@%/", c));
  if (plain) return "--rename-class " + rename;
  std::string quoted = "'";
  for (char c : rename) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "--rename-class " + quoted + "'";
}

}  // namespace corvane::command
