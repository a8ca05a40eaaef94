// corvane_profile STATS_FILE FROM_1_DIR FROM_2_DIR TO_DIR
//
// The command's run with the interpreter's profiler switched on around the
// one call of initcorvane(), for the benchmark's profile (bench/bench.py
// --profile reads what this leaves).  It embeds the interpreter as the
// command does, with sys.argv set to the command's own argument vector
// (program, the three roots), and writes:
//   - the profiler's statistics to STATS_FILE (the pstats format);
//   - on stderr, lines "key value": the wall time of the call, and the
//     profiler's own cost at each call from our code into a Python
//     function that falls outside the times it records (calibrated here
//     with a function that does nothing, called from C as we call).
// The merge's lines go to stdout as the command prints them.
//
// Only Python functions, and the builtins that Python code calls, show in
// the statistics; what is left of the wall time is our own code, plus the
// few builtins we call directly (os.listdir, str.format, the print).
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/embed.h"
#include "host/strings.h"
#include "native/native.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Prints the pending exception and ends the process.
[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "corvane_profile: %s failed\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  exit(2);
}

PyObject* checked(PyObject* result, const char* what) {
  if (!result) fail(what);
  return result;
}

void call_method(PyObject* object, const char* method, const char* what) {
  Py_DECREF(checked(PyObject_CallMethod(object, const_cast<char*>(method), nullptr), what));
}

PyObject* new_profiler(PyObject* cprofile) {
  return checked(PyObject_CallMethod(cprofile, const_cast<char*>("Profile"), nullptr),
                 "cProfile.Profile()");
}

// Calls `function(a, b)` from C `count` times, each with a fresh argument
// tuple as our code's calls have.  Returns the wall time.
double call_from_c(PyObject* function, PyObject* a, PyObject* b, int count) {
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    PyObject* args = checked(PyTuple_Pack(2, a, b), "PyTuple_Pack");
    Py_DECREF(checked(PyObject_Call(function, args, nullptr), "calibration call"));
    Py_DECREF(args);
  }
  return seconds_since(start);
}

// The sum of the times the profiler recorded for its entries.
double recorded_time(PyObject* profiler) {
  PyObject* entries = checked(PyObject_CallMethod(profiler, const_cast<char*>("getstats"), nullptr),
                              "getstats()");
  double total = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
    PyObject* time = checked(PyObject_GetAttrString(PyList_GET_ITEM(entries, i), "totaltime"),
                             "entry.totaltime");
    total += PyFloat_AsDouble(time);
    Py_DECREF(time);
  }
  Py_DECREF(entries);
  return total;
}

// Seconds per call that profiling adds outside the recorded times: the
// profiled calls' wall time, less what the profiler recorded for them,
// less the same calls' wall time unprofiled.  The smallest of a few tries.
double profiler_cost_outside_records(PyObject* cprofile) {
  PyObject* globals = checked(PyDict_New(), "PyDict_New");
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  Py_DECREF(checked(PyRun_String("def nothing(a, b):\n    pass\n", Py_file_input, globals,
                                 globals),
                    "defining the calibration function"));
  PyObject* function = PyDict_GetItemString(globals, "nothing");  // borrowed
  PyObject* a = corvane::str_from("a").release();
  PyObject* b = corvane::str_from("b").release();

  constexpr int kCalls = 200000;
  double best = 1e9;
  for (int attempt = 0; attempt < 5; ++attempt) {
    double plain = call_from_c(function, a, b, kCalls);
    PyObject* profiler = new_profiler(cprofile);
    call_method(profiler, "enable", "enable()");
    double profiled = call_from_c(function, a, b, kCalls);
    call_method(profiler, "disable", "disable()");
    double recorded = recorded_time(profiler);
    Py_DECREF(profiler);
    best = std::min(best, (profiled - recorded - plain) / kCalls);
  }
  Py_DECREF(a);
  Py_DECREF(b);
  Py_DECREF(globals);
  return std::max(best, 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: corvane_profile STATS_FILE FROM_1_DIR FROM_2_DIR TO_DIR\n");
    return 2;
  }
  Clock::time_point process_start = Clock::now();
  // As the command starts it: sys.path is left alone.
  corvane::start_interpreter(CORVANE_PYTHON_EXECUTABLE, {argv[0], argv[2], argv[3], argv[4]});

  PyObject* cprofile = checked(PyImport_ImportModule("cProfile"), "import cProfile");
  PyObject* profiler = new_profiler(cprofile);
  double start_up = seconds_since(process_start);

  corvane::native::Timings native_timings;
  corvane::native::timings = &native_timings;
  call_method(profiler, "enable", "enable()");
  Clock::time_point run_start = Clock::now();
  corvane::run_module_as_main();
  double run_wall = seconds_since(run_start);
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  // set aside: the profiler is stopped first
  call_method(profiler, "disable", "disable()");
  if (type) {
    PyErr_Restore(type, value, traceback);
    PyErr_Print();
    return 1;
  }
  PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
  if (out) call_method(out, "flush", "sys.stdout.flush()");

  PyObject* dump = checked(
      PyObject_CallMethod(profiler, const_cast<char*>("dump_stats"), const_cast<char*>("s"),
                          argv[1]),
      "dump_stats()");
  Py_DECREF(dump);

  fprintf(stderr, "start_up_seconds %.6f\n", start_up);
  fprintf(stderr, "run_wall_seconds %.6f\n", run_wall);
  const struct {
    const char* name;
    const corvane::native::Timings::Operation& operation;
  } native_operations[] = {{"copy", native_timings.copy},
                           {"parse", native_timings.parse},
                           {"write", native_timings.write},
                           {"path", native_timings.path}};
  for (const auto& [name, operation] : native_operations) {
    fprintf(stderr, "native_%s_taken_seconds %.6f\n", name, operation.taken_seconds);
    fprintf(stderr, "native_%s_taken_calls %ld\n", name, operation.taken);
    fprintf(stderr, "native_%s_declined_seconds %.6f\n", name, operation.declined_seconds);
    fprintf(stderr, "native_%s_declined_calls %ld\n", name, operation.declined);
  }
  fprintf(stderr, "profiler_cost_outside_records_seconds_per_call %.9f\n",
          profiler_cost_outside_records(cprofile));
  Py_DECREF(profiler);
  Py_DECREF(cprofile);
  return 0;
}
