# ZELTO_SANITIZE builds every target with a sanitizer, in a build folder of
# its own (scripts/test --sanitize[=thread] picks build-asan or build-tsan):
#   address  AddressSanitizer and UndefinedBehaviorSanitizer together; any
#            undefined behaviour ends the program at once
#   thread   ThreadSanitizer
#   fuzz     clang only (scripts/fuzz): AddressSanitizer and
#            UndefinedBehaviorSanitizer with libFuzzer's coverage; the fuzz
#            harnesses (tests/fuzz) link libFuzzer's main
# All three compile with -O1 -g, fast enough for the whole suite and with stacks
# that name the lines.
#
# ZELTO_SANITIZER_ENVIRONMENT holds the runtime options the tests run with
# (NAME=value entries); running the program by hand under a sanitizer wants
# the same (see the README).
set(ZELTO_SANITIZE "" CACHE STRING "Sanitizer to build with: empty, address (with undefined), thread or fuzz (clang)")
set_property(CACHE ZELTO_SANITIZE PROPERTY STRINGS "" address thread fuzz)

set(ZELTO_SANITIZER_ENVIRONMENT "")
if(ZELTO_SANITIZE STREQUAL "")
  return()
elseif(ZELTO_SANITIZE STREQUAL "address")
  set(_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(ZELTO_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=detect_stack_use_after_return=1:strict_init_order=1"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
elseif(ZELTO_SANITIZE STREQUAL "thread")
  set(_flags -fsanitize=thread)
  # Qt's own libraries are not instrumented: what they do between threads is
  # not seen. The calls the program hands to another thread through Qt's
  # event queue say so to the sanitizer themselves (src/core/queuedcall.h);
  # tests/tsan.supp would name what else is reported wrongly.
  # The first report ends the program (status 66); it does not wait the
  # second the sanitizer otherwise waits at the exit, so a program's exit
  # takes as long as without it; the earlier access of a report keeps its
  # stack over the longest history.
  set(ZELTO_SANITIZER_ENVIRONMENT
    "TSAN_OPTIONS=ignore_noninstrumented_modules=1:halt_on_error=1:atexit_sleep_ms=0:history_size=7:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
elseif(ZELTO_SANITIZE STREQUAL "fuzz")
  set(_flags -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined)
  set(ZELTO_SANITIZER_ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1" "ASAN_OPTIONS=detect_leaks=0")
else()
  message(FATAL_ERROR "ZELTO_SANITIZE must be empty, address, thread or fuzz, not '${ZELTO_SANITIZE}'")
endif()

# After the build type's flags, so that -O1 takes the place of its -O2.
add_compile_options(${_flags} -fno-omit-frame-pointer -O1 -g)
add_link_options(${_flags})
