/*
 * Converts between C++ values and the interpreter's strings and integers. Calls that differ only
 * in name sit behind the aliases; functions whose steps differ are written once per C API under
 * the preprocessor test. Conversions built on check throw HostError with the exception pending,
 * while text_of and plain_path answer with nothing instead and clear the errors they cause.
 */
#include "host/strings.h"

#include "host/plain_path.h"

#include <cstring>

namespace corvane {
namespace {

// The calls that differ between the two C APIs only in their names.
#if PY_MAJOR_VERSION < 3
constexpr auto intern_str = PyString_InternFromString;
constexpr auto int_as_long = PyInt_AsLong;
constexpr auto int_as_bits = PyInt_AsUnsignedLongLongMask;
constexpr auto int_from = PyInt_FromSsize_t;
constexpr auto str_format = PyString_Format;
#else
constexpr auto intern_str = PyUnicode_InternFromString;
constexpr auto int_as_long = PyLong_AsLong;
constexpr auto int_as_bits = PyLong_AsUnsignedLongLongMask;
constexpr auto int_from = PyLong_FromSsize_t;
constexpr auto str_format = PyUnicode_Format;
#endif

}  // namespace

Ref interned_str(const char* text) { return check(intern_str(text)); }

long long_value(const Ref& value) {
  long number = int_as_long(value.get());
  // -1 is both a valid value and the failure result, so no exception may be pending on entry: a
  // genuine -1 would then be thrown as a failure.
  if (number == -1 && PyErr_Occurred()) throw HostError();
  return number;
}

std::uint64_t integer_bits(const Ref& value) {
  // The mask call keeps the low 64 bits without an overflow error, so -1 gives 2**64 - 1, which is
  // also its failure result.
  unsigned long long bits = int_as_bits(value.get());
  if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw HostError();
  return bits;
}

Ref integer(Py_ssize_t value) { return check(int_from(value)); }

Ref str_percent(const Ref& format, const Ref& arguments) {
  return check(str_format(format.get(), arguments.get()));
}

#if PY_MAJOR_VERSION < 3

Ref str_from(std::string_view text) {
  return check(PyString_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref path_from_bytes(std::string_view bytes) { return str_from(bytes); }

std::string path_bytes(const Ref& path) {
  char* bytes;
  Py_ssize_t size;
  // Asking for the size lets NUL bytes through; without it the call would refuse them.
  if (PyString_AsStringAndSize(path.get(), &bytes, &size) < 0) throw HostError();
  return std::string(bytes, static_cast<size_t>(size));
}

std::optional<std::string> text_of(PyObject* value) {
  if (!value || !PyString_Check(value)) return std::nullopt;
  return std::string(PyString_AS_STRING(value), static_cast<size_t>(PyString_GET_SIZE(value)));
}

PyObject* system_error_class() { return PyExc_EnvironmentError; }
PyObject* open_error_class() { return PyExc_IOError; }
const char* builtin_exceptions_module() { return "exceptions"; }

#else

Ref str_from(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref path_from_bytes(std::string_view bytes) {
  // With UTF-8, an undecodable byte 0xFF becomes the surrogate U+DCFF, and path_bytes turns it
  // back into 0xFF.
  return check(
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

std::string path_bytes(const Ref& path) {
  if (!PyUnicode_Check(path.get())) {
    PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(path.get())->tp_name);
    throw HostError();
  }
  Ref encoded = check(PyUnicode_EncodeFSDefault(path.get()));
  return std::string(PyBytes_AS_STRING(encoded.get()),
                     static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
}

const char* plain_path(PyObject* path) {
  // Worked out once, at the first call, and kept; a failure to learn the encoding counts as not
  // UTF-8, so every path then gets nullptr.
  static const bool utf8_file_system = [] {
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    Ref encoding = Ref::steal(
        sys ? PyObject_CallMethod(sys.get(), "getfilesystemencoding", nullptr) : nullptr);
    bool utf8 = encoding && PyUnicode_CompareWithASCIIString(encoding.get(), "utf-8") == 0;
    PyErr_Clear();
    return utf8;
  }();
  if (!utf8_file_system || !path || !PyUnicode_CheckExact(path)) return nullptr;
  Py_ssize_t size;
  // The text belongs to the str object and is valid only while path lives.
  const char* text = PyUnicode_AsUTF8AndSize(path, &size);
  if (!text) {
    PyErr_Clear();  // surrogates: the interpreter's own encoding decides
    return nullptr;
  }
  // An embedded NUL ends strlen early: a three-character text with NUL in the middle has size 3
  // but length 1, and gets nullptr.
  if (std::strlen(text) != static_cast<size_t>(size)) return nullptr;
  return text;
}

std::optional<std::string> text_of(PyObject* value) {
  if (!value || !PyUnicode_Check(value)) return std::nullopt;
  Ref utf8 = Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", "backslashreplace"));
  if (!utf8) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(utf8.get()),
                     static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
}

PyObject* system_error_class() { return PyExc_OSError; }
PyObject* open_error_class() { return PyExc_OSError; }
const char* builtin_exceptions_module() { return "builtins"; }

#endif

RealPathRules realpath_rules() {
  // 3.9 gives {false, false}, 2.7 and 3.10 to 3.12 give {false, true}, and 3.13 on gives {true,
  // true}.
  constexpr bool py39 = PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030A0000;
  return {PY_VERSION_HEX >= 0x030D0000, !py39};
}

std::string shown(const Ref& value) {
  Ref representation = check(PyObject_Repr(value.get()));
  std::optional<std::string> text = text_of(representation.get());
  return text ? *text : std::string();
}

}  // namespace corvane
