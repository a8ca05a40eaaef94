#include "command/class_names.h"

namespace corvane::command {

std::string class_key(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '-' || c == '_') continue;
    key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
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

}  // namespace corvane::command
