// The classes of one input: how many `object` elements directly under each
// annotation's root have each `name`, read with the interpreter's own expat
// (the parser its ElementTree uses) without building any document.
#pragma once

#include <map>
#include <string>

namespace corvane::command::observe {

struct ClassInventory {
  std::map<std::string, long> objects;  // stripped name text -> objects
  long documents = 0;                   // read whole
  long unread = 0;  // not a file, no parse, or not read here (below)

  // Reads the annotation at `path` into the inventory.  A document with a
  // document type declaration is counted unread (its entities are not
  // expanded for an inventory), and so is one in an encoding expat does
  // not know by itself.  Needs the interpreter's pyexpat, which it imports
  // when it is not loaded yet; without it every document is unread.
  void read(const std::string& path);
};

}  // namespace corvane::command::observe
