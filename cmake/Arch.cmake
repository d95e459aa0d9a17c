# Every library, plug-in and test exists twice: once for the 64-bit host and once for the
# 32-bit host. The two differ only in the flags below; the sources are the same.
#
#   galileo_arch(<target> <32|64>)  compile and link <target> for that word size and place
#                                   its output in the tree of that build.

set(GALILEO_FLAGS_32 -m32 -msse2 -mfpmath=sse)
set(GALILEO_FLAGS_64 "")

# The sanitizer build covers both word sizes and every target: an instrumented plug-in
# only loads into an instrumented host. GCC's "undefined" leaves out float-cast-overflow,
# the check that matters most where a float becomes an index or a counter.
set(GALILEO_SANITIZE_FLAGS -fsanitize=address,undefined,float-cast-overflow
    -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)

set(GALILEO_LIB_DIR_32 ${CMAKE_BINARY_DIR}/lib32)
set(GALILEO_LIB_DIR_64 ${CMAKE_BINARY_DIR}/lib64)
set(GALILEO_BIN_DIR    ${CMAKE_BINARY_DIR}/bin)
set(GALILEO_PLUGIN_DIR ${CMAKE_BINARY_DIR}/plugins)

function(galileo_arch target bits)
  if(NOT bits STREQUAL "32" AND NOT bits STREQUAL "64")
    message(FATAL_ERROR "galileo_arch: bits must be 32 or 64, got ${bits}")
  endif()
  target_compile_options(${target} PRIVATE ${GALILEO_FLAGS_${bits}})
  target_link_options(${target} PRIVATE ${GALILEO_FLAGS_${bits}})
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${GALILEO_LIB_DIR_${bits}}
    ARCHIVE_OUTPUT_DIRECTORY ${GALILEO_LIB_DIR_${bits}}/static
    RUNTIME_OUTPUT_DIRECTORY ${GALILEO_BIN_DIR})
  if(GALILEO_SANITIZE)
    target_compile_options(${target} PRIVATE ${GALILEO_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${GALILEO_SANITIZE_FLAGS})
  endif()
  if(GALILEO_FUZZ)
    # Coverage feedback from every library and plug-in a fuzz target reaches.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# GoogleTest for both word sizes, compiled from Debian's googletest sources so that the
# 32-bit tests link against a 32-bit framework.
set(GALILEO_GTEST_SRC /usr/src/googletest)
if(NOT EXISTS ${GALILEO_GTEST_SRC}/googletest/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest sources not found in ${GALILEO_GTEST_SRC}: run scripts/setup")
endif()
foreach(bits 32 64)
  if(NOT TARGET gtest_main_${bits})
    add_library(gtest_main_${bits} STATIC
      ${GALILEO_GTEST_SRC}/googletest/src/gtest-all.cc
      ${GALILEO_GTEST_SRC}/googletest/src/gtest_main.cc
      ${GALILEO_GTEST_SRC}/googlemock/src/gmock-all.cc)
    target_include_directories(gtest_main_${bits} SYSTEM PUBLIC
      ${GALILEO_GTEST_SRC}/googletest/include ${GALILEO_GTEST_SRC}/googlemock/include)
    target_include_directories(gtest_main_${bits} PRIVATE
      ${GALILEO_GTEST_SRC}/googletest ${GALILEO_GTEST_SRC}/googlemock)
    target_compile_options(gtest_main_${bits} PRIVATE -w)
    find_package(Threads REQUIRED)
    target_link_libraries(gtest_main_${bits} PUBLIC Threads::Threads)
    galileo_arch(gtest_main_${bits} ${bits})
  endif()
endforeach()

include(GoogleTest)

# galileo_test(<name> <32|64> SOURCES ... LIBS ...): one GoogleTest executable for one word
# size, registered with CTest under "<name>_<bits>".
function(galileo_test name bits)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  set(tgt ${name}_${bits})
  add_executable(${tgt} ${T_SOURCES})
  target_link_libraries(${tgt} PRIVATE ${T_LIBS} gtest_main_${bits})
  galileo_arch(${tgt} ${bits})
  set_target_properties(${tgt} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${tgt} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${tgt} PRIVATE
    GALILEO_PLUGIN_DIR="${GALILEO_PLUGIN_DIR}"
    GALILEO_BIN_DIR="${GALILEO_BIN_DIR}"
    GALILEO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Test names carry the case's own name (from the suite's name generator), never the
  # bytes of a parameter; typed suites carry their type's name, which is kept short.
  gtest_discover_tests(${tgt} TEST_PREFIX "${bits}/" DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endfunction()
