#include "host/ops.h"

namespace corvane {

bool truth(const Ref& value) {
  return check_status(PyObject_IsTrue(value.get())) != 0;
}

bool equals(const Ref& left, const Ref& right) {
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
  if (PyList_CheckExact(s) && index < PyList_GET_SIZE(s))
    return Ref::borrow(PyList_GET_ITEM(s, index));
  if (PyTuple_CheckExact(s) && index < PyTuple_GET_SIZE(s))
    return Ref::borrow(PyTuple_GET_ITEM(s, index));
  Ref position = check(PyInt_FromSsize_t(index));
  return check(PyObject_GetItem(s, position.get()));
}

Ref hashed_index(const Ref& iterable) {
  return check(PyFrozenSet_New(iterable.get()));
}

namespace {

[[noreturn]] void too_many_values() {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
               static_cast<Py_ssize_t>(2));
  throw HostError();
}

[[noreturn]] void too_few_values(Py_ssize_t found) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
               found, found == 1 ? "" : "s");
  throw HostError();
}

}  // namespace

std::pair<Ref, Ref> unpack_pair(const Ref& value) {
  PyObject* v = value.get();
  if (PyTuple_Check(v) || PyList_Check(v)) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
    if (size > 2) too_many_values();
    if (size < 2) too_few_values(size);
    return {Ref::borrow(PySequence_Fast_GET_ITEM(v, 0)),
            Ref::borrow(PySequence_Fast_GET_ITEM(v, 1))};
  }
  Ref iterator = check(PyObject_GetIter(v));
  Ref parts[2];
  for (Py_ssize_t found = 0; found < 2; ++found) {
    parts[found] = Ref::steal(PyIter_Next(iterator.get()));
    if (!parts[found]) {
      if (PyErr_Occurred()) throw HostError();
      too_few_values(found);
    }
  }
  if (Ref extra = Ref::steal(PyIter_Next(iterator.get()))) too_many_values();
  if (PyErr_Occurred()) throw HostError();
  return {std::move(parts[0]), std::move(parts[1])};
}

void print_line(const Ref& value) {
  // Our own reference: a write may replace sys.stdout under us.
  Ref out = Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")));
  if (!out) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    throw HostError();
  }
  if (PyFile_SoftSpace(out.get(), 0))
    check_status(PyFile_WriteString(" ", out.get()));
  check_status(PyFile_WriteObject(value.get(), out.get(), Py_PRINT_RAW));
  check_status(PyFile_WriteString("\n", out.get()));
}

std::string string_bytes(const Ref& value) {
  if (!PyString_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "expected a string, not %.200s", Py_TYPE(value.get())->tp_name);
    throw HostError();
  }
  return std::string(PyString_AS_STRING(value.get()),
                     static_cast<size_t>(PyString_GET_SIZE(value.get())));
}

std::string text_bytes(const Ref& value) {
  if (PyUnicode_Check(value.get())) return string_bytes(check(PyUnicode_AsUTF8String(value.get())));
  return string_bytes(value);
}

Ref host_string(std::string_view bytes) {
  return check(PyString_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

Ref host_list(const std::vector<Ref>& values) {
  Ref list = check(PyList_New(0));
  for (const Ref& value : values) check_status(PyList_Append(list.get(), value.get()));
  return list;
}

}  // namespace corvane
