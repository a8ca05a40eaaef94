// corvane_probe FROM_1_DIR FROM_2_DIR TO_DIR
//
// A test-only twin of the command: the same start-up, run and report (exit
// status, stdout, stderr), linked either with the native equivalents or with
// the interpreter's operations only.  When CORVANE_PROBE_DUMP names a file,
// it also writes there, after the run and before any report, a canonical
// dump of the merge's values as the module holds them, so that two builds
// can be compared on what a later user of those values would see; with
// CORVANE_PROBE_DROP_REPEATS set, the merge leaves out repeated objects;
// with CORVANE_PROBE_SPLITS set, the run writes the split lists.
#include <Python.h>

#include <cstdio>
#include <cstdlib>

#include "host/embed.h"
#include "host/module.h"
#include "host/ref.h"
#include "host/strings.h"

namespace {

using corvane::Ref;

constexpr const char* kUsage = "usage: corvane FROM_1_DIR FROM_2_DIR TO_DIR";

// The dump, one line per value: depth, label, then the value's class and,
// for strings and numbers, its type and repr.  A container or instance is
// numbered at its first visit and named by that number at every later one,
// so the sharing between values (a root that is its tree's root, the
// collected objects that now sit under the first root) is part of the dump.
// Iterative: documents nest deeper than the interpreter's recursion limit.
// The text is written from here, not with the interpreter's `open`, which a
// test may have replaced with one that counts its calls.
constexpr const char* kDumpSource = R"(
def dump(namespace):
    scalars = (type(None), bool, int, float, str, bytes, type(u''), type(2 ** 64))
    numbers = {}
    lines = []
    pending = []
    for name in reversed(('tree_from_1', 'root_from_1', 'tree_from_2',
                          'root_from_2', 'objs', 'tree_to', 'objs_to', 'classes')):
        if name in namespace:
            pending.append((0, name, namespace[name]))
        else:
            pending.append((0, name, _unbound))
    while pending:
        depth, label, value = pending.pop()
        if value is _unbound:
            lines.append('%d %s unbound' % (depth, label))
            continue
        kind = getattr(value, '__class__', type(value))
        shown = '%s.%s' % (kind.__module__, kind.__name__)
        if type(value) in scalars:
            lines.append('%d %s %s %r' % (depth, label, shown, value))
            continue
        if id(value) in numbers:
            lines.append('%d %s -> #%d %s' % (depth, label, numbers[id(value)], shown))
            continue
        numbers[id(value)] = len(numbers)
        lines.append('%d %s #%d %s' % (depth, label, numbers[id(value)], shown))
        children = []
        if isinstance(value, dict):
            for key, item in value.items():
                children.append(('key %s.%s %r' % (type(key).__module__,
                                                   type(key).__name__, key), item))
        elif isinstance(value, (list, tuple)):
            children.extend(('[%d]' % i, item) for i, item in enumerate(value))
        attributes = getattr(value, '__dict__', None)
        if isinstance(attributes, dict):
            children.extend(('.' + key, item) for key, item in attributes.items())
        for child_label, child in reversed(children):
            pending.append((depth + 1, child_label, child))
    return '\n'.join(lines) + '\n'

class _Unbound(object):
    pass
_unbound = _Unbound()
)";

// Writes the dump to `path`.  The run's pending exception, if any, is set
// aside and restored, so the report afterwards is the run's own; a failure
// of the dump itself is reported on stderr and does not change the result.
void write_dump(const char* path) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const corvane::Module& m = corvane::Module::instance();
  try {
    Ref globals = corvane::check(PyDict_New());
    corvane::check_status(PyDict_SetItemString(globals.get(), "__builtins__",
                                               PyEval_GetBuiltins()));
    corvane::check(PyRun_String(kDumpSource, Py_file_input, globals.get(), globals.get()));
    PyObject* dump = PyDict_GetItemString(globals.get(), "dump");  // borrowed
    Ref namespace_dict = m.dict ? Ref::borrow(m.dict.get()) : corvane::check(PyDict_New());
    Ref text = corvane::check(PyObject_CallFunctionObjArgs(dump, namespace_dict.get(), nullptr));
    std::string bytes = corvane::path_bytes(text);
    FILE* out = fopen(path, "wb");
    bool written = out && fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out && fclose(out) != 0) written = false;
    if (!written) perror(path);
  } catch (const corvane::HostError&) {
    fprintf(stderr, "corvane_probe: the dump failed:\n");
    PyErr_Print();
  }
  PyErr_Restore(type, value, traceback);
}

// sys.stdout.flush(), as the command does; true when it failed, with the
// exception pending.
bool flush_stdout_failed() {
  PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
  if (!out || out == Py_None) return false;
  PyObject* result = PyObject_CallMethod(out, const_cast<char*>("flush"), nullptr);
  Py_XDECREF(result);
  return result == nullptr;
}

void print_stopping_entry() {
  const corvane::Module& m = corvane::Module::instance();
  if (!m.dict) return;
  PyObject* entry = PyDict_GetItemString(m.dict.get(), "xml_name");  // borrowed
  if (!entry) return;
  try {
    std::string shown = corvane::shown(Ref::borrow(entry));
    fprintf(stderr, "corvane: stopped at entry %s\n", shown.c_str());
  } catch (const corvane::HostError&) {
    PyErr_Clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  corvane::start_interpreter(CORVANE_PYTHON_EXECUTABLE, std::vector<char*>(argv, argv + argc));

  // CORVANE_PROBE_DROP_REPEATS: the merge as with --drop-repeats (empty) or
  // --drop-repeats=IOU.
  if (const char* iou = getenv("CORVANE_PROBE_DROP_REPEATS")) {
    corvane::Module::instance().options.drop_repeats = true;
    if (*iou) corvane::Module::instance().options.repeat_iou = atof(iou);
  }
  if (getenv("CORVANE_PROBE_SPLITS")) corvane::Module::instance().options.split_lists = true;
  corvane::run_module_as_main();
  if (const char* dump_path = getenv("CORVANE_PROBE_DUMP"); dump_path && *dump_path)
    write_dump(dump_path);

  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  bool flush_failed = flush_stdout_failed();
  PyObject *flush_type, *flush_value, *flush_traceback;
  PyErr_Fetch(&flush_type, &flush_value, &flush_traceback);
  if (!type && !flush_failed) return 0;

  if (type) {
    int line = corvane::Module::instance().position.statement_line;
    bool short_argv =
        PyErr_GivenExceptionMatches(type, PyExc_IndexError) && line >= 7 && line <= 9;
    PyErr_Restore(type, value, traceback);
    PyErr_Print();
    if (short_argv)
      fprintf(stderr, "%s\n", kUsage);
    else
      print_stopping_entry();
  }
  if (flush_failed) {
    PyErr_Restore(flush_type, flush_value, flush_traceback);
    PyErr_Print();
  }
  fflush(stderr);
  return 1;
}
