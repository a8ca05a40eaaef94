// The interpreter's own expat, as its pyexpat module exports it to other
// extension modules: every parser function is called through that table,
// so tokenising, entity expansion, limits and errors are the ones the
// interpreter's ElementTree meets.  The system header gives only the types.
#pragma once

#include <Python.h>
#include <expat.h>
#include <pyexpat.h>

namespace corvane::native {

// The table of the loaded pyexpat module, checked against the interface
// this build knows; nullptr when pyexpat is not loaded yet or its table is
// not one we can use.  Never imports anything.
const PyExpat_CAPI* interpreter_expat();

// A parser of table `x` as the interpreter's own XMLParser makes one: a
// namespace joined to its name by "}", and the interpreter's hash salt.
// `memory` as expat takes it (nullptr: its default).  nullptr when expat
// has no memory for it.
XML_Parser new_parser(const PyExpat_CAPI* x, const XML_Memory_Handling_Suite* memory = nullptr);

}  // namespace corvane::native
