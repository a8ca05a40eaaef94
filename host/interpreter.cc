// On 3 the audit hooks, the monitoring tools and the interpreter's builtins
// are kept in its internal state, which its own headers describe for the
// version the module is built for.
#include <patchlevel.h>
#if PY_MAJOR_VERSION >= 3
#define Py_BUILD_CORE 1
#endif
#include <Python.h>
#if PY_MAJOR_VERSION >= 3
// C++ has no <stdatomic.h>; the compiler's builtins give the same layout.
#undef HAVE_STD_ATOMIC
#include "internal/pycore_interp.h"
#include "internal/pycore_pystate.h"
#include "internal/pycore_runtime.h"
#if PY_VERSION_HEX >= 0x030D0000
#include "internal/pycore_pyhash.h"
#endif
#endif
#include <marshal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/interpreter.h"
#include "host/strings.h"

namespace corvane {
namespace {

bool read_file(const std::string& path, std::string* text) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, got);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// A little-endian 32-bit word of a compiled file's header.
unsigned long header_word(const std::string& compiled, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(compiled.data() + at);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned long>(b[3]) << 24);
}

// The code after a compiled file's header of `header_size` bytes, when the
// header carries the interpreter's magic number and `source_time`.
Ref code_after_header(const std::string& compiled, size_t header_size, size_t time_at,
                      time_t source_time) {
  if (compiled.size() <= header_size ||
      header_word(compiled, 0) != static_cast<unsigned long>(PyImport_GetMagicNumber()) ||
      header_word(compiled, time_at) != (static_cast<unsigned long>(source_time) & 0xFFFFFFFFUL))
    return Ref();
  Ref code = Ref::steal(PyMarshal_ReadObjectFromString(
      const_cast<char*>(compiled.data() + header_size),
      static_cast<Py_ssize_t>(compiled.size() - header_size)));
  if (code && PyCode_Check(code.get())) return code;
  PyErr_Clear();
  return Ref();
}

// The codec names are the tables' literals: the key of the last one asked
// for is kept, so that a check on every call makes no string.
PyObject* codec_key(const char* codec) {
  static const char* last_codec = nullptr;
  static PyObject* last_key = nullptr;  // held for ever
  if (codec != last_codec) {
    PyObject* key = new_interned_text(codec);
    if (!key) return nullptr;
    Py_XDECREF(last_key);
    last_key = key;
    last_codec = codec;
  }
  return last_key;
}

}  // namespace

PyObject* new_interned_text(const char* text) {
  try {
    return interned_str(text).release();
  } catch (const HostError&) {
    PyErr_Clear();
    return nullptr;
  }
}

#if PY_MAJOR_VERSION < 3

PyObject* interpreter_builtins() { return PyThreadState_GET()->interp->builtins; }

// A dictionary holds a key object in one entry at most, so an entry of its
// current table that holds this very key holds its value.  Otherwise (first
// use, the table remade, the key gone or moved) the dictionary is asked,
// and the entry found again.
PyObject* dict_item_remembered(PyObject* dict, PyObject* key, DictMemo* memo) {
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  Py_ssize_t& entry = memo->entry;
  if (entry >= 0 && entry <= d->ma_mask) {
    PyDictEntry* e = &d->ma_table[entry];
    if (e->me_key == key && e->me_value) return e->me_value;
  }
  PyObject* value = PyDict_GetItem(dict, key);
  entry = -1;
  if (value)
    for (Py_ssize_t i = 0; i <= d->ma_mask; ++i)
      if (d->ma_table[i].me_key == key && d->ma_table[i].me_value == value) {
        entry = i;
        break;
      }
  return value;
}

namespace {

// Whether `d` holds string keys alone: a lookup there then compares strings
// only, and runs no code of a key's own.  A dictionary's lookup function
// says so; a new one has it, and loses it for good to any other key.
bool string_keys_only(PyDictObject* d) {
  static auto* const empty = reinterpret_cast<PyDictObject*>(PyDict_New());  // held for ever
  return empty && d->ma_lookup == empty->ma_lookup;
}

// The entry of the table of `d` (string keys alone) that holds exactly
// `key`, found along the probe sequence of its hash as the dictionary's own
// lookup walks it; -1 when no entry there holds that very object.
Py_ssize_t entry_holding(PyDictObject* d, PyObject* key, long hash) {
  size_t mask = static_cast<size_t>(d->ma_mask);
  size_t i = static_cast<size_t>(hash) & mask;
  for (size_t perturb = static_cast<size_t>(hash);; perturb >>= 5) {
    PyObject* held = d->ma_table[i & mask].me_key;
    if (held == key) return static_cast<Py_ssize_t>(i & mask);
    if (!held) return -1;
    i = (i << 2) + i + perturb + 1;
  }
}

}  // namespace

PyObject* dict_item_cached(PyObject* dict, PyObject* key) {
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (!PyDict_Check(dict) || !PyString_CheckExact(key) || !string_keys_only(d))
    return PyDict_GetItem(dict, key);
  // The entries recent lookups found, in slots chosen by dictionary and key:
  // any of them is only a first guess, checked by the key it holds.
  static Py_ssize_t entries[1024] = {};
  uintptr_t mix = (reinterpret_cast<uintptr_t>(dict) >> 4) * 31 + (reinterpret_cast<uintptr_t>(key) >> 4);
  Py_ssize_t& entry = entries[mix & 1023];
  if (entry <= d->ma_mask) {
    PyDictEntry* e = &d->ma_table[entry];
    if (e->me_key == key && e->me_value) return e->me_value;
  }
  PyObject* value = PyDict_GetItem(dict, key);
  // The lookup has left the string's hash in it.
  if (value) entry = std::max<Py_ssize_t>(entry_holding(d, key, reinterpret_cast<PyStringObject*>(key)->ob_shash), 0);
  return value;
}

PyObject* function_builtins(PyObject* function) {
  static PyObject* const key = new_interned_text("__builtins__");  // held for ever
  if (!key) return nullptr;
  PyObject* globals = PyFunction_GET_GLOBALS(function);
  if (!PyDict_Check(globals)) return nullptr;
  // Where each namespace keeps the name, remembered in a slot chosen by its
  // address: any entry is only a first guess, checked by the key it holds,
  // so a slot two namespaces share costs no more than a lookup.
  static DictMemo memos[64];
  PyObject* builtins =
      dict_item_remembered(globals, key, &memos[(reinterpret_cast<uintptr_t>(globals) >> 4) & 63]);
  if (builtins && PyDict_CheckExact(builtins)) return builtins;
  if (builtins && PyModule_Check(builtins)) return PyModule_GetDict(builtins);
  return builtins && PyDict_Check(builtins) ? builtins : nullptr;
}

PyObject* keyword_defaults(PyObject*) { return nullptr; }

bool interpreter_observed() {
  PyThreadState* thread = PyThreadState_GET();
  return thread->c_tracefunc || thread->c_profilefunc;
}

int recursion_room() { return Py_GetRecursionLimit() - PyThreadState_GET()->recursion_depth; }

bool is_builtin_function(PyObject* live, const char* module, const char* name) {
  if (!live || !PyCFunction_Check(live)) return false;
  auto* f = reinterpret_cast<PyCFunctionObject*>(live);
  return f->m_self == nullptr && f->m_module && PyString_CheckExact(f->m_module) &&
         std::strcmp(PyString_AS_STRING(f->m_module), module) == 0 &&
         std::strcmp(f->m_ml->ml_name, name) == 0;
}

bool builtins_own_by_name() {
  Py_ssize_t at = 0;
  PyObject *key, *value;
  while (PyDict_Next(interpreter_builtins(), &at, &key, &value)) {
    const char* name = text_chars(key);
    if (!name || std::strcmp(name, "__import__") == 0) continue;
    if (PyCFunction_Check(value)) {
      if (!is_builtin_function(value, "__builtin__", name)) return false;
    } else if (PyType_Check(value) &&
               !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(value), Py_TPFLAGS_HEAPTYPE)) {
      // The exceptions are the module exceptions' own.
      const char* type_name = reinterpret_cast<PyTypeObject*>(value)->tp_name;
      if (std::strncmp(type_name, "exceptions.", 11) == 0) type_name += 11;
      if (std::strcmp(type_name, name) != 0 &&
          !(value == reinterpret_cast<PyObject*>(&PyString_Type) && std::strcmp(name, "bytes") == 0))
        return false;
    }
  }
  return true;
}

bool is_exact_text(PyObject* value) { return PyString_CheckExact(value); }

bool is_text(PyObject* value, const char* text) {
  return value && PyString_CheckExact(value) &&
         std::strlen(text) == static_cast<size_t>(PyString_GET_SIZE(value)) &&
         std::strcmp(PyString_AS_STRING(value), text) == 0;
}

const char* text_chars(PyObject* value) {
  return value && PyString_CheckExact(value) ? PyString_AS_STRING(value) : nullptr;
}

Py_ssize_t text_length(PyObject* text) { return PyString_GET_SIZE(text); }

unsigned long text_char(PyObject* text, Py_ssize_t index) {
  return static_cast<unsigned char>(PyString_AS_STRING(text)[index]);
}

Ref text_joined_by_slash(PyObject* directory, PyObject* name) {
  Py_ssize_t d_size = PyString_GET_SIZE(directory), n_size = PyString_GET_SIZE(name);
  Ref path = Ref::steal(PyString_FromStringAndSize(nullptr, d_size + 1 + n_size));
  if (!path) {
    PyErr_Clear();
    return Ref();
  }
  char* p = PyString_AS_STRING(path.get());
  std::memcpy(p, PyString_AS_STRING(directory), d_size);
  p[d_size] = '/';
  std::memcpy(p + d_size + 1, PyString_AS_STRING(name), n_size);
  return path;
}

PyObject* map_class() { return nullptr; }

bool same_constant(PyObject* a, PyObject* b) {
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyInt_CheckExact(a)) return PyInt_AS_LONG(a) == PyInt_AS_LONG(b);
  return PyString_CheckExact(a) && _PyString_Eq(a, b);
}

bool runs_described_version() {
  const char* version = Py_GetVersion();
  return std::strncmp(version, "2.7.18 ", 7) == 0;
}

std::string library_directory() { return std::string(Py_GetPrefix()) + "/lib/python2.7"; }

Ref library_module_code(const std::string& path) {
  // <path>c: the magic number, then the source's modification time.
  std::string compiled;
  struct stat source_status;
  if (stat(path.c_str(), &source_status) == 0 && read_file(path + "c", &compiled))
    if (Ref code = code_after_header(compiled, 8, 4, source_status.st_mtime)) return code;
  std::string source;
  if (!read_file(path, &source)) return Ref();
  return Ref::steal(Py_CompileString(source.c_str(), path.c_str(), Py_file_input));
}

bool run_module_code(PyObject* code, PyObject* globals) {
  Ref result = Ref::steal(
      PyEval_EvalCode(reinterpret_cast<PyCodeObject*>(code), globals, globals));
  return static_cast<bool>(result);
}

PyObject* cached_codec(const char* key) {
  PyObject* cache = PyThreadState_GET()->interp->codec_search_cache;
  PyObject* name = codec_key(key);
  return name && cache && PyDict_CheckExact(cache) ? PyDict_GetItem(cache, name) : nullptr;
}

bool own_ascii_codec(const char* codec) {
  // Text joined from byte strings and unicode goes through the default
  // encoding, which must be ASCII as well.  A codec not in the cache yet is
  // looked up by the interpreter's operation itself, with whatever the
  // lookup runs; the next call finds it there.
  if (std::strcmp(PyUnicode_GetDefaultEncoding(), "ascii") != 0) return false;
  PyObject* entry = cached_codec(codec);
  return entry && PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) >= 1 &&
         is_builtin_function(PyTuple_GET_ITEM(entry, 0), "_codecs", "ascii_encode");
}

bool type_is_immutable(PyTypeObject* type) { return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE); }

unsigned long expat_hash_salt() { return static_cast<unsigned long>(_Py_HashSecret.prefix); }

#else

// 3's PyDict_GetItem sets the pending exception aside and back around
// every lookup; with none pending, the lookup alone gives the same.
static PyObject* dict_item(PyObject* dict, PyObject* key) {
  if (PyErr_Occurred()) return PyDict_GetItem(dict, key);
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (!value) PyErr_Clear();
  return value;
}

// A version tag is given by one counter of the interpreter's, which only
// grows: a dictionary that still has the tag seen with the answer has not
// changed since, and no other dictionary at the same address can have it.
PyObject* dict_item_remembered(PyObject* dict, PyObject* key, DictMemo* memo) {
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (memo->dict == dict && memo->version == d->ma_version_tag) return memo->value;
  PyObject* value = dict_item(dict, key);
  *memo = {-1, dict, d->ma_version_tag, value};
  return value;
}

PyObject* dict_item_cached(PyObject* dict, PyObject* key) { return dict_item(dict, key); }

// The functions, not the core's inline forms, which read a thread-local
// variable the interpreter does not export from 3.12 on.
PyObject* interpreter_builtins() { return PyInterpreterState_Get()->builtins; }

PyObject* function_builtins(PyObject* function) {
#if PY_VERSION_HEX >= 0x030A0000
  return reinterpret_cast<PyFunctionObject*>(function)->func_builtins;
#else
  PyObject* builtins = PyDict_GetItemString(PyFunction_GET_GLOBALS(function), "__builtins__");
  if (builtins && PyModule_Check(builtins)) return PyModule_GetDict(builtins);
  return builtins && PyDict_Check(builtins) ? builtins : nullptr;
#endif
}

PyObject* keyword_defaults(PyObject* function) { return PyFunction_GET_KW_DEFAULTS(function); }

bool interpreter_observed() {
  PyThreadState* thread = PyThreadState_Get();
  PyInterpreterState* interpreter = thread->interp;
  if (thread->c_tracefunc || thread->c_profilefunc || interpreter->audit_hooks ||
      _PyInterpreterState_GetEvalFrameFunc(interpreter) != _PyEval_EvalFrameDefault)
    return true;
#if PY_VERSION_HEX >= 0x030C0000
  if (_PyRuntime.audit_hooks.head) return true;
  // A tool registered with sys.monitoring may watch any code, globally or
  // one code object at a time.
  for (PyObject* tool : interpreter->monitoring_tool_names)
    if (tool) return true;
  return false;
#else
  return _PyRuntime.audit_hook_head != nullptr;
#endif
}

int recursion_room() {
  PyThreadState* thread = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
  return thread->py_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
  return thread->recursion_remaining;
#else
  return Py_GetRecursionLimit() - thread->recursion_depth;
#endif
}

bool is_builtin_function(PyObject* live, const char* module, const char* name) {
  if (!live || !PyCFunction_Check(live)) return false;
  auto* f = reinterpret_cast<PyCFunctionObject*>(live);
  // A module's function is bound to its module.
  return f->m_self && PyModule_Check(f->m_self) && is_text(f->m_module, module) &&
         std::strcmp(f->m_ml->ml_name, name) == 0;
}

bool builtins_own_by_name() {
  PyObject* builtins = interpreter_builtins();
  Py_ssize_t at = 0;
  PyObject *key, *value;
  while (PyDict_Next(builtins, &at, &key, &value)) {
    const char* name = text_chars(key);
    if (!name || std::strcmp(name, "__import__") == 0) continue;
    if (PyCFunction_Check(value)) {
      auto* self = reinterpret_cast<PyCFunctionObject*>(value)->m_self;
      bool own = self && PyModule_Check(self) && PyModule_GetDict(self) == builtins &&
                 is_builtin_function(value, "builtins", name);
      if (!own && !(std::strcmp(name, "open") == 0 && (is_builtin_function(value, "_io", "open") ||
                                                       is_builtin_function(value, "io", "open"))))
        return false;
    } else if (PyType_Check(value) &&
               !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(value), Py_TPFLAGS_HEAPTYPE)) {
      const char* type_name = reinterpret_cast<PyTypeObject*>(value)->tp_name;
      bool alias = value == PyExc_OSError &&
                   (std::strcmp(name, "IOError") == 0 || std::strcmp(name, "EnvironmentError") == 0);
      if (std::strcmp(type_name, name) != 0 && !alias) return false;
    }
  }
  return true;
}

bool is_exact_text(PyObject* value) { return PyUnicode_CheckExact(value); }

bool is_text(PyObject* value, const char* text) {
  return value && PyUnicode_CheckExact(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

const char* text_chars(PyObject* value) {
  if (!value || !PyUnicode_CheckExact(value)) return nullptr;
  const char* text = PyUnicode_AsUTF8(value);
  if (!text) PyErr_Clear();
  return text;
}

Py_ssize_t text_length(PyObject* text) { return PyUnicode_GET_LENGTH(text); }

unsigned long text_char(PyObject* text, Py_ssize_t index) { return PyUnicode_READ_CHAR(text, index); }

Ref text_joined_by_slash(PyObject* directory, PyObject* name) {
  Py_ssize_t d_size = PyUnicode_GET_LENGTH(directory), n_size = PyUnicode_GET_LENGTH(name);
  Py_UCS4 widest = std::max(PyUnicode_MAX_CHAR_VALUE(directory), PyUnicode_MAX_CHAR_VALUE(name));
  Ref path = Ref::steal(PyUnicode_New(d_size + 1 + n_size, std::max<Py_UCS4>(widest, '/')));
  if (!path || PyUnicode_CopyCharacters(path.get(), 0, directory, 0, d_size) < 0 ||
      PyUnicode_WriteChar(path.get(), d_size, '/') < 0 ||
      PyUnicode_CopyCharacters(path.get(), d_size + 1, name, 0, n_size) < 0) {
    PyErr_Clear();
    return Ref();
  }
  return path;
}

PyObject* map_class() { return reinterpret_cast<PyObject*>(&PyMap_Type); }

bool same_constant(PyObject* a, PyObject* b) {
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyLong_CheckExact(a) || PyUnicode_CheckExact(a)) {
    int same = PyObject_RichCompareBool(a, b, Py_EQ);  // runs no code of theirs
    if (same < 0) PyErr_Clear();
    return same == 1;
  }
  return false;
}

bool runs_described_version() {
  char built_for[16];
  PyOS_snprintf(built_for, sizeof built_for, "%d.%d.", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  return std::strncmp(Py_GetVersion(), built_for, std::strlen(built_for)) == 0;
}

std::string library_directory() {
  const char* prefix = text_chars(PySys_GetObject("base_prefix"));  // borrowed
  if (!prefix) return std::string();
  char tail[32];
  PyOS_snprintf(tail, sizeof tail, "/lib/python%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  return prefix + std::string(tail);
}

Ref library_module_code(const std::string& path) {
  // __pycache__/<name>.cpython-3N.pyc: the magic number, flags (0 for a
  // file checked by time), the source's modification time and size.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string compiled_path;
  if (slash != std::string::npos && dot != std::string::npos && dot > slash) {
    char tag[32];
    PyOS_snprintf(tag, sizeof tag, ".cpython-%d%d.pyc", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    compiled_path = path.substr(0, slash) + "/__pycache__" + path.substr(slash, dot - slash) + tag;
  }
  std::string compiled;
  struct stat source_status;
  if (!compiled_path.empty() && stat(path.c_str(), &source_status) == 0 &&
      read_file(compiled_path, &compiled) && compiled.size() > 16 &&
      header_word(compiled, 4) == 0 &&
      header_word(compiled, 12) == (static_cast<unsigned long>(source_status.st_size) & 0xFFFFFFFFUL))
    if (Ref code = code_after_header(compiled, 16, 8, source_status.st_mtime)) return code;
  std::string source;
  if (!read_file(path, &source)) return Ref();
  return Ref::steal(Py_CompileString(source.c_str(), path.c_str(), Py_file_input));
}

bool run_module_code(PyObject* code, PyObject* globals) {
  Ref result = Ref::steal(PyEval_EvalCode(code, globals, globals));
  return static_cast<bool>(result);
}

// On 3 the codec a table names is a Python object, checked as such by the
// equivalent that encodes (cached_codec): this answer stays no.
bool own_ascii_codec(const char*) { return false; }

PyObject* cached_codec(const char* key) {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* cache = interpreter->codecs.search_cache;
#else
  PyObject* cache = interpreter->codec_search_cache;
#endif
  PyObject* name = codec_key(key);
  return name && cache && PyDict_CheckExact(cache) ? PyDict_GetItem(cache, name) : nullptr;
}

unsigned long expat_hash_salt() { return static_cast<unsigned long>(_Py_HashSecret.expat.hashsalt); }

bool type_is_immutable(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030A0000
  if (PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) return true;
#endif
  return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
}

#endif

}  // namespace corvane
