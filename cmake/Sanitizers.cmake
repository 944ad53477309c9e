# Instrumented builds, each in a build folder of its own (scripts/test --sanitize=...):
#   KORVANE_SANITIZE=address  AddressSanitizer (LeakSanitizer included) and
#                             UndefinedBehaviorSanitizer; any finding ends the program
#   KORVANE_SANITIZE=thread   ThreadSanitizer
#   KORVANE_FUZZ=ON           libFuzzer harnesses of tests/fuzz (clang only), with
#                             the whole tree instrumented for coverage, ASan and UBSan
set(KORVANE_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
option(KORVANE_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)

if(KORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVANE_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  if(KORVANE_SANITIZE)
    message(FATAL_ERROR "KORVANE_FUZZ brings its own sanitizers; leave KORVANE_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer
                      -fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/tests/sanitizers/fuzz_ignorelist.txt)
  add_link_options(-fsanitize=address,undefined)
elseif(KORVANE_SANITIZE STREQUAL "address")
  # Without the vptr check: WebKit and JavaScriptCore are built without RTTI
  # and release their shared_ptr control blocks through the libstdc++ inline
  # code compiled into our programs, which the check then reports as objects
  # of no known type; GCC's runtime cannot suppress a report that ends the program.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(KORVANE_SANITIZE)
  message(FATAL_ERROR "KORVANE_SANITIZE must be address, thread or empty, not '${KORVANE_SANITIZE}'")
endif()
