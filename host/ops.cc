#include "host/ops.h"

#include "host/strings.h"

namespace corvane {

bool truth(const Ref& value) {
  return check_status(PyObject_IsTrue(value.get())) != 0;
}

bool equals(const Ref& left, const Ref& right) {
  // PyObject_RichCompareBool would take an object as equal to itself unasked; here the objects
  // decide, so a NaN compared with itself is unequal.
  return truth(check(PyObject_RichCompare(left.get(), right.get(), Py_EQ)));
}

bool contains(const Ref& container, const Ref& item) {
  return check_status(PySequence_Contains(container.get(), item.get())) != 0;
}

Ref concat(const Ref& left, const Ref& right) {
  return check(PyNumber_Add(left.get(), right.get()));
}

Ref item(const Ref& sequence, Py_ssize_t index) {
  PyObject* s = sequence.get();
  // Only exact types are read directly, since a subclass may define its own item access. The
  // macros check no bounds and this test covers only the upper end, so index must not be negative.
  // With three items, index 3 fails 3 < 3 and goes on to PyObject_GetItem.
  if (PyList_CheckExact(s) && index < PyList_GET_SIZE(s))
    return Ref::borrow(PyList_GET_ITEM(s, index));
  if (PyTuple_CheckExact(s) && index < PyTuple_GET_SIZE(s))
    return Ref::borrow(PyTuple_GET_ITEM(s, index));
  Ref position = integer(index);
  return check(PyObject_GetItem(s, position.get()));
}

Ref hashed_index(const Ref& iterable) {
  // The set is a snapshot that does not follow later changes to the iterable; an unhashable
  // element raises TypeError.
  return check(PyFrozenSet_New(iterable.get()));
}

namespace {

[[noreturn]] void too_many_values() {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
               static_cast<Py_ssize_t>(2));
  throw HostError();
}

[[noreturn]] void too_few_values(Py_ssize_t found) {
#if PY_MAJOR_VERSION < 3
  // The suffix makes the plural: one value found reads "1 value", none reads "0 values".
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
               found, found == 1 ? "" : "s");
#else
  PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
               static_cast<Py_ssize_t>(2), found);
#endif
  throw HostError();
}

}  // namespace

std::pair<Ref, Ref> unpack_pair(const Ref& value) {
  PyObject* v = value.get();
  if (PyTuple_Check(v) || PyList_Check(v)) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
    if (size > 2) too_many_values();
    if (size < 2) too_few_values(size);
    // Owned references let the pair outlive the sequence, which may be a temporary.
    return {Ref::borrow(PySequence_Fast_GET_ITEM(v, 0)),
            Ref::borrow(PySequence_Fast_GET_ITEM(v, 1))};
  }
  Ref iterator = check(PyObject_GetIter(v));
  Ref parts[2];
  for (Py_ssize_t found = 0; found < 2; ++found) {
    parts[found] = Ref::steal(PyIter_Next(iterator.get()));
    // PyIter_Next returns NULL both at the end and on an error, so the pending exception decides.
    // An iterator with one item stops at found = 1 and reports that count.
    if (!parts[found]) {
      if (PyErr_Occurred()) throw HostError();
      too_few_values(found);
    }
  }
  if (Ref extra = Ref::steal(PyIter_Next(iterator.get()))) too_many_values();
  if (PyErr_Occurred()) throw HostError();
  return {std::move(parts[0]), std::move(parts[1])};
}

void raise_same_file(const Module& m, const Ref& source, const Ref& destination) {
  bool two = PY_MAJOR_VERSION < 3;
  Ref kind = m.global(m.names.shutil).attr(interned_str(two ? "Error" : "SameFileError"));
  Ref format = str_from(two ? "`%s` and `%s` are the same file" : "%r and %r are the same file");
  Ref arguments = check(PyTuple_Pack(2, source.get(), destination.get()));
  Ref message = str_percent(format, arguments);
  PyErr_SetObject(kind.get(), message.get());
  throw HostError();
}

// Newer interpreters count down what remains, older ones count up the depth. With limit 1000 and
// 990 remaining, depth is 10 and the result 1000 - 10 - 1 = 989; a depth of 10 before 3.11 gives
// 988.
long recursion_headroom() {
  PyThreadState* thread = PyThreadState_GET();
#if PY_VERSION_HEX >= 0x030C0000
  long depth = thread->py_recursion_limit - thread->py_recursion_remaining;
  long call_from_c = 1;
#elif PY_VERSION_HEX >= 0x030B0000
  long depth = thread->recursion_limit - thread->recursion_remaining;
  long call_from_c = 1;
#else
  long depth = thread->recursion_depth;
  long call_from_c = 2;
#endif
  return Py_GetRecursionLimit() - depth - call_from_c;
}

void raise_makedirs_too_deep() {
#if PY_MAJOR_VERSION < 3
  PyErr_SetString(PyExc_RuntimeError, "maximum recursion depth exceeded in cmp");
#elif PY_VERSION_HEX < 0x030B0000
  PyErr_SetString(PyExc_RecursionError,
                  "maximum recursion depth exceeded while calling a Python object");
#else
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
#endif
  throw HostError();
}

Ref memory_file(const Module& m) {
  bool two = PY_MAJOR_VERSION < 3;
  Ref module = m.import(interned_str(two ? "cStringIO" : "io"));
  return module.attr(interned_str(two ? "StringIO" : "BytesIO")).call({});
}

#if PY_MAJOR_VERSION < 3
Ref print_function(const Module&) { return Ref(); }

void print_line(const Ref&, const Ref& value) {
  // Our own reference: a write may replace sys.stdout under us.
  Ref out = Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")));
  if (!out) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    throw HostError();
  }
  // The flag left by a print ending in a comma is read and cleared in one call, so the separating
  // space goes out once.
  if (PyFile_SoftSpace(out.get(), 0))
    check_status(PyFile_WriteString(" ", out.get()));
  if (PyFile_CheckExact(out.get()) && PyString_CheckExact(value.get())) {
    // A byte string to the interpreter's own file: the same bytes in one
    // write, which an unbuffered stream makes one call, not two.
    Ref line = concat(value, check(PyString_FromString("\n")));
    check_status(PyFile_WriteObject(line.get(), out.get(), Py_PRINT_RAW));
    return;
  }
  check_status(PyFile_WriteObject(value.get(), out.get(), Py_PRINT_RAW));
  check_status(PyFile_WriteString("\n", out.get()));
}
#else
Ref print_function(const Module& m) { return m.global(m.names.print); }

void print_line(const Ref& print, const Ref& value) { print.call({value}); }
#endif

#if PY_MAJOR_VERSION < 3
std::string string_bytes(const Ref& value) {
  if (!PyString_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "expected a string, not %.200s", Py_TYPE(value.get())->tp_name);
    throw HostError();
  }
  return std::string(PyString_AS_STRING(value.get()),
                     static_cast<size_t>(PyString_GET_SIZE(value.get())));
}

Ref binary_string(std::string_view bytes) { return path_from_bytes(bytes); }
#else
std::string string_bytes(const Ref& value) {
  if (PyBytes_Check(value.get()))
    return std::string(PyBytes_AS_STRING(value.get()),
                       static_cast<size_t>(PyBytes_GET_SIZE(value.get())));
  return path_bytes(value);
}

Ref binary_string(std::string_view bytes) {
  return check(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}
#endif

Ref host_string(std::string_view bytes) { return path_from_bytes(bytes); }

Ref element_text(std::string_view utf8) {
#if PY_MAJOR_VERSION < 3
  bool ascii = true;
  for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return check(PyString_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
#endif
  return check(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
}

std::string text_bytes(const Ref& value) {
  // On 3 a str becomes UTF-8 here whatever the file-system encoding, and a lone surrogate raises;
  // string_bytes then takes the encoded bytes as they are.
  if (PyUnicode_Check(value.get())) return string_bytes(check(PyUnicode_AsUTF8String(value.get())));
  return string_bytes(value);
}

Ref host_list(const std::vector<Ref>& values) {
  Ref list = check(PyList_New(0));
  // Append takes its own reference, so the caller's values stay the caller's; on a failure the
  // partial list is released.
  for (const Ref& value : values) check_status(PyList_Append(list.get(), value.get()));
  return list;
}

}  // namespace corvane
