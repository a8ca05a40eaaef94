// Whether ET.parse(path) is the interpreter's own on 3, where the parse
// is its C accelerator's: the module's parse and ElementTree.parse as the
// library has them, the accelerator's XMLParser (whose default builder
// makes the accelerator's elements), the builtins they call.  No native
// parse stands in for it here (native/declined.cc); the answer is for a
// caller that already knows the bytes of the file.
#include <string>

#include "host/interpreter.h"
#include "native/native.h"
#include "native/reach.h"
#include "native/stand_in.h"

namespace corvane::native {
namespace {

using L = Library;
using E = Expect;

// ET.parse, ElementTree.parse, the accelerator's constructor and
// _parse_whole, with room to spare.
constexpr int kParseDepth = 8;

// The XMLParser of the loaded _elementtree extension module, which
// ElementTree's own XMLParser is too, and a class nothing can change.
bool accelerator_parser(PyObject* value, PyObject*) {
  PyObject* module = PyDict_GetItem(PyImport_GetModuleDict(), interned("_elementtree"));
  if (!module || !PyModule_CheckExact(module) || !PyType_Check(value)) return false;
  PyModuleDef* definition = PyModule_GetDef(module);
  auto* type = reinterpret_cast<PyTypeObject*>(value);
  return definition && definition->m_name && std::string(definition->m_name) == "_elementtree" &&
         module_attribute(module, "XMLParser") == value && type_is_immutable(type) &&
         std::string(type->tp_name) == "xml.etree.ElementTree.XMLParser";
}

const Reach& parse_reach() {
  static const Reach reach(
      {
          {"", E::twin_function(&L::etree, "parse")},
          {"__builtins__", E::own_builtins()},
          {"ElementTree", E::twin_class(&L::etree, "ElementTree")},
          {"XMLParser", E::test(accelerator_parser)},
          {"hasattr", E::builtin("builtins", "hasattr")},
          {"open", E::builtin("io", "open"), 0, 0x030C0000},
          {"open", E::builtin("_io", "open"), 0x030C0000},
      },
      nullptr, kParseDepth);
  return reach;
}

}  // namespace

bool parse_is_own(PyObject* parse) {
  return stand_in<bool>(nullptr, [&] { return parse_reach().allows(parse); });
}

}  // namespace corvane::native
