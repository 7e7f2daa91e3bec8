# One helper per kind of target.

# Warnings for the project's own code.
function(zelvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
  if(ZELVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Sanitizers chosen for the whole tree (ZELVANE_SANITIZE), applied to a target.
function(zelvane_sanitize target)
  if(ZELVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${ZELVANE_SANITIZE} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${ZELVANE_SANITIZE})
  endif()
  if(ZELVANE_BUILD_FUZZ)
    # Coverage for the fuzzer in every layer it drives; the fuzz target alone links libFuzzer.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# A library or program of the project.
function(zelvane_library target kind)
  add_library(${target} ${kind} ${ARGN})
  zelvane_warnings(${target})
  zelvane_sanitize(${target})
endfunction()

# A loadable file (Linux) that exports only what its version script lists and leaves nothing undefined,
# relinked when the script changes. A sanitized file (or one with fuzzer coverage) takes that runtime
# from the program that loads it, so it may leave those symbols undefined.
function(zelvane_exports target map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  if(NOT ZELVANE_SANITIZE AND NOT ZELVANE_BUILD_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

function(zelvane_program target)
  add_executable(${target} ${ARGN})
  zelvane_warnings(${target})
  zelvane_sanitize(${target})
endfunction()

# A GoogleTest program, its cases discovered when the tests run (so that cross-built programs are
# listed through the emulator), with a timeout for every case.
function(zelvane_test target)
  cmake_parse_arguments(ZT "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ZT_TIMEOUT)
    set(ZT_TIMEOUT 120)
  endif()
  zelvane_program(${target} ${ZT_SOURCES})
  target_link_libraries(${target} PRIVATE ${ZT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # GoogleTest's typed-suite macros leave their variadic argument empty.
    target_compile_options(${target} PRIVATE -Wno-gnu-zero-variadic-macro-arguments)
  endif()
  include(GoogleTest)
  # Tests run in the build tree and name the module by a relative path, which works for Windows
  # programs under Wine too.
  target_compile_definitions(${target} PRIVATE ZELVANE_MODULE_FILE="module/Zelvane${ZELVANE_MODULE_SUFFIX}"
                                               ZELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               ZELVANE_SUPPORT_URL="${ZELVANE_SUPPORT_URL}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                       PROPERTIES TIMEOUT ${ZT_TIMEOUT} LABELS "${ZT_LABELS}")
endfunction()
