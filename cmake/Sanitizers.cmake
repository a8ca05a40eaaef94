# corvane_apply_sanitizers(<interface target>): with CORVANE_SANITIZE on,
# everything linked to <target> is compiled and linked with AddressSanitizer
# and UndefinedBehaviorSanitizer.
function(corvane_apply_sanitizers target)
  if(CORVANE_SANITIZE)
    set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_compile_options(${target} INTERFACE ${flags})
    target_link_options(${target} INTERFACE ${flags})
  endif()
endfunction()
