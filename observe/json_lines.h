// One JSON object a line, built field by field.
//
// Every text here is bytes as the file system and the interpreter give
// them, and need not be UTF-8.  A JSON string holds characters, so each
// well-formed UTF-8 sequence is written as itself and every other byte b
// (0x80 to 0xff) as the escape \udcXX of the lone surrogate U+DC00 + b,
// the way Python 3 decodes file names ("surrogateescape").  Reading a
// string back and encoding it as UTF-8 with that error handler gives the
// original bytes exactly; a valid UTF-8 name reads as itself.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::command::observe {

// Appends `bytes` as a JSON string literal, quotes included: `"`, `\` and
// the control characters escaped, strict UTF-8 kept, other bytes as above.
void append_json_string(std::string& out, std::string_view bytes);

// A JSON object built member by member, in the order they are added.
class JsonObject {
 public:
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& number(std::string_view key, long value);
  JsonObject& seconds(std::string_view key, double value);  // three decimals
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& null(std::string_view key);
  JsonObject& numbers(std::string_view key, std::initializer_list<long> values);
  // A value already written as JSON (an array or an object).
  JsonObject& raw(std::string_view key, std::string_view json);
  // Members already written as JSON ("\"size\": 3, ..."), or nothing.
  JsonObject& members(std::string_view json);

  std::string json() const { return "{" + out_ + "}"; }
  // Its members alone, for another object's members().
  const std::string& members_json() const { return out_; }
  // As one line of JSON Lines, with its line break.
  std::string line() const { return json() + "\n"; }

 private:
  void key(std::string_view name);
  std::string out_;
};

// {"record": "<kind>", ...}: one line of a report.
JsonObject json_record(std::string_view kind);

// A JSON array built element by element.
class JsonArray {
 public:
  JsonArray& text(std::string_view value);
  JsonArray& raw(std::string_view json);
  std::string json() const { return "[" + out_ + "]"; }

 private:
  void next();
  std::string out_;
};

}  // namespace corvane::command::observe
