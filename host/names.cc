#include "host/names.h"

#include "host/strings.h"

namespace corvane {
namespace {

Ref make_string(const char* text, bool interned) {
  Ref s = interned ? interned_str(text) : str_from(text);
  // Hashed now so that no later lookup has to.
  if (PyObject_Hash(s.get()) == -1) throw HostError();
  return s;
}

}  // namespace

void Names::create() {
#define CORVANE_NAME(member, text) member = make_string(text, true);
#define CORVANE_TEXT(member, text) member = make_string(text, false);
  CORVANE_NAMES(CORVANE_NAME, CORVANE_TEXT)
#undef CORVANE_NAME
#undef CORVANE_TEXT
}

}  // namespace corvane
