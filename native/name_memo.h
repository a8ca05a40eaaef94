// The element and attribute names of one parse, each made into the
// interpreter's string once: both parses memoise expat's names as the
// interpreter's parser does (its _fixname on 2.7, makeuniversal on 3),
// so that equal names are one object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/ref.h"

namespace corvane::native {

class NameMemo {
 public:
  // The value of expat's name, a namespaced one ("uri}local") as
  // "{uri}local": made by make(bytes, length) the first time, borrowed
  // from the memo after.  nullptr, with the exception pending, when make
  // fails.
  template <class Make>
  PyObject* value(const char* expat_name, Make make) {
    // The name's hash, its length and whether it has a namespace: one pass.
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    bool qualified = false;
    const char* end = expat_name;
    for (; *end; ++end) {
      hash = (hash ^ static_cast<unsigned char>(*end)) * 1099511628211ull;
      qualified |= *end == '}';
    }
    std::string_view key(expat_name, static_cast<size_t>(end - expat_name));
    if (slots_.empty()) {
      slots_.assign(64, -1);
      names_.reserve(32);
    }
    size_t mask = slots_.size() - 1;
    size_t slot = hash & mask;
    for (; slots_[slot] >= 0; slot = (slot + 1) & mask) {
      const Name& known = names_[static_cast<size_t>(slots_[slot])];
      if (known.hash == hash && known.key == key) return known.value.get();
    }
    Ref value;
    if (qualified) {
      std::string name = "{";
      name.append(key);
      value = make(name.data(), name.size());
    } else {
      value = make(key.data(), key.size());
    }
    if (!value) return nullptr;
    PyObject* made = value.get();
    slots_[slot] = static_cast<int32_t>(names_.size());
    names_.push_back({std::string(key), hash, std::move(value)});
    if (2 * names_.size() > slots_.size()) grow();
    return made;
  }

 private:
  void grow() {
    slots_.assign(2 * slots_.size(), -1);
    size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < names_.size(); ++i) {
      size_t slot = names_[i].hash & mask;
      while (slots_[slot] >= 0) slot = (slot + 1) & mask;
      slots_[slot] = static_cast<int32_t>(i);
    }
  }

  struct Name {
    std::string key;  // as expat gives it
    uint64_t hash;
    Ref value;
  };
  std::vector<Name> names_;
  std::vector<int32_t> slots_;  // open addressing: an index into names_, or -1
};

}  // namespace corvane::native
