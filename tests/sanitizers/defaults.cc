// Sanitizer settings compiled into the sanitized command and test program,
// so that they hold however the programs are started (CTest, a test's child
// process, by hand).
extern "C" {

const char* __asan_default_options() {
  return "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1";
}

const char* __lsan_default_options() {
  return "suppressions=" CORVANE_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

}  // extern "C"
