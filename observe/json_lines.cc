#include "observe/json_lines.h"

#include <cstdio>

namespace corvane::command::observe {
namespace {

// The length of the strict UTF-8 sequence at the start of `s` (no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0 when there is none.
size_t utf8_sequence(std::string_view s) {
  auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xc0) == 0x80; };
  unsigned char lead = byte(0);
  if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xe0 && byte(1) < 0xa0) return 0;   // overlong
    if (lead == 0xed && byte(1) >= 0xa0) return 0;  // a surrogate
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xf0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xf4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

void append_escape(std::string& out, unsigned code) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", code);
  out += escape;
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      if (size_t length = utf8_sequence(bytes.substr(i))) {
        out.append(bytes.substr(i, length));
        i += length;
      } else {
        append_escape(out, 0xdc00 + c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          append_escape(out, c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

JsonObject json_record(std::string_view kind) { return JsonObject().text("record", kind); }

void JsonObject::key(std::string_view name) {
  if (!out_.empty()) out_ += ", ";
  append_json_string(out_, name);
  out_ += ": ";
}

JsonObject& JsonObject::text(std::string_view key_name, std::string_view value) {
  key(key_name);
  append_json_string(out_, value);
  return *this;
}

JsonObject& JsonObject::number(std::string_view key_name, long value) {
  key(key_name);
  out_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::seconds(std::string_view key_name, double value) {
  key(key_name);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  out_ += text;
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view key_name, bool value) {
  key(key_name);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::null(std::string_view key_name) {
  key(key_name);
  out_ += "null";
  return *this;
}

JsonObject& JsonObject::numbers(std::string_view key_name, std::initializer_list<long> values) {
  key(key_name);
  out_ += '[';
  for (const long* value = values.begin(); value != values.end(); ++value)
    out_ += (value == values.begin() ? "" : ", ") + std::to_string(*value);
  out_ += ']';
  return *this;
}

JsonObject& JsonObject::raw(std::string_view key_name, std::string_view json) {
  key(key_name);
  out_.append(json);
  return *this;
}

JsonObject& JsonObject::members(std::string_view json) {
  if (json.empty()) return *this;
  if (!out_.empty()) out_ += ", ";
  out_.append(json);
  return *this;
}

void JsonArray::next() {
  if (!out_.empty()) out_ += ", ";
}

JsonArray& JsonArray::text(std::string_view value) {
  next();
  append_json_string(out_, value);
  return *this;
}

JsonArray& JsonArray::raw(std::string_view json) {
  next();
  out_.append(json);
  return *this;
}

}  // namespace corvane::command::observe
