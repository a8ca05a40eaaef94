#include "native/expat.h"

#include <cstring>

#include "host/interpreter.h"
#include "host/ref.h"
#include "native/own.h"

namespace corvane::native {
namespace {

// Oldest expat whose interface the header's types describe as far as the
// equivalents use it (the hash salt came with 2.1.0).
constexpr int kOldestMinor = 1;

// Whether the table is one this build can call: the interface it was made
// for (magic, at least our size) and an expat of the header's major version
// from 2.1.0 on.  The interpreter's pyexpat may carry an expat of its own,
// older or newer than the system's header; within a major version expat
// only adds calls and error codes, so the calls made here keep their binary
// interface, and what the parse accepts is that expat's own either way.
bool usable(const PyExpat_CAPI* table) {
  return std::strcmp(table->magic, PyExpat_CAPI_MAGIC) == 0 &&
         table->size >= static_cast<int>(sizeof(PyExpat_CAPI)) &&
         table->MAJOR_VERSION == XML_MAJOR_VERSION && table->MINOR_VERSION >= kOldestMinor;
}

}  // namespace

const PyExpat_CAPI* interpreter_expat() {
  // The capsule last found usable, and its table: pyexpat's static data,
  // never unloaded.  A capsule put in its place is checked anew.
  static Ref seen_capsule;
  static const PyExpat_CAPI* table = nullptr;
  PyObject* name = interned("pyexpat");
  PyObject* pyexpat = name ? PyDict_GetItem(PyImport_GetModuleDict(), name) : nullptr;  // borrowed
  PyObject* capsule = module_attribute(pyexpat, "expat_CAPI");  // plain modules alone
  if (capsule && capsule == seen_capsule.get()) return table;
  if (!capsule || !PyCapsule_IsValid(capsule, PyExpat_CAPSULE_NAME)) return nullptr;
  auto* candidate =
      static_cast<const PyExpat_CAPI*>(PyCapsule_GetPointer(capsule, PyExpat_CAPSULE_NAME));
  if (!candidate || !usable(candidate)) return nullptr;
  seen_capsule = Ref::borrow(capsule);
  table = candidate;
  return table;
}

XML_Parser new_parser(const PyExpat_CAPI* x, const XML_Memory_Handling_Suite* memory) {
  XML_Parser parser = x->ParserCreate_MM(nullptr, memory, "}");
  if (parser && x->SetHashSalt) x->SetHashSalt(parser, expat_hash_salt());
  return parser;
}

}  // namespace corvane::native
