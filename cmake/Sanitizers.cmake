# With CORVANE_SANITIZE on, everything is compiled and linked with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
# corvane_apply_sanitizers(<interface target>): the flags, for everything
#   linked to <target>.
# corvane_sanitizer_defaults(<executable>): compiles the sanitizer settings
#   into a program of ours.
# CORVANE_TEST_ENVIRONMENT: what a test that starts the interpreter itself
#   needs so that the sanitized module can load in it (the runtime preloaded,
#   the same leak suppressions).
set(CORVANE_TEST_ENVIRONMENT "")
set(CORVANE_LSAN_SUPPRESSIONS "${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp")
if(CORVANE_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE CORVANE_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CORVANE_TEST_ENVIRONMENT
    "LD_PRELOAD=${CORVANE_ASAN_RUNTIME}"
    "LSAN_OPTIONS=suppressions=${CORVANE_LSAN_SUPPRESSIONS}:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

function(corvane_apply_sanitizers target)
  if(CORVANE_SANITIZE)
    set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_compile_options(${target} INTERFACE ${flags})
    target_link_options(${target} INTERFACE ${flags})
  endif()
endfunction()

function(corvane_sanitizer_defaults executable)
  if(CORVANE_SANITIZE)
    target_sources(${executable} PRIVATE "${PROJECT_SOURCE_DIR}/tests/sanitizers/defaults.cc")
    set_property(SOURCE "${PROJECT_SOURCE_DIR}/tests/sanitizers/defaults.cc" TARGET_DIRECTORY ${executable}
      APPEND PROPERTY COMPILE_DEFINITIONS "CORVANE_LSAN_SUPPRESSIONS=\"${CORVANE_LSAN_SUPPRESSIONS}\"")
  endif()
endfunction()
