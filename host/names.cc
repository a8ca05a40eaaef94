#include "host/names.h"

namespace corvane {
namespace {

Ref make_string(const char* text, bool interned) {
  Ref s = check(interned ? PyString_InternFromString(text) : PyString_FromString(text));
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
