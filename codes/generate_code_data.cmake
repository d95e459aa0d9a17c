# cmake -DDATA_DIR=<data/galileo> -DOUT=<file.cpp> -P generate_code_data.cmake
#
# Checks the shape of every data file (50 lines, right length, only hex or binary digits)
# so that a damaged copy fails the build instead of producing wrong chips.
set(kPrns 50)

function(read_table file expect_len charset out_var)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "code data file missing: ${file}")
  endif()
  file(STRINGS ${file} lines)
  list(LENGTH lines n)
  if(NOT n EQUAL kPrns)
    message(FATAL_ERROR "${file}: expected ${kPrns} lines, found ${n}")
  endif()
  set(body "")
  set(prn 0)
  foreach(line IN LISTS lines)
    math(EXPR prn "${prn} + 1")
    string(STRIP "${line}" line)
    string(LENGTH "${line}" len)
    if(NOT len EQUAL expect_len)
      message(FATAL_ERROR "${file}: PRN ${prn} has ${len} digits, expected ${expect_len}")
    endif()
    if(NOT line MATCHES "^[${charset}]+$")
      message(FATAL_ERROR "${file}: PRN ${prn} has characters outside [${charset}]")
    endif()
    string(APPEND body "    \"${line}\",\n")
  endforeach()
  set(${out_var} "${body}" PARENT_SCOPE)
endfunction()

read_table(${DATA_DIR}/e1b.hex 1023 "0-9A-Fa-f" e1b)
read_table(${DATA_DIR}/e1c.hex 1023 "0-9A-Fa-f" e1c)
read_table(${DATA_DIR}/e5ai.hex 2558 "0-9A-Fa-f" e5ai)
read_table(${DATA_DIR}/e5aq.hex 2558 "0-9A-Fa-f" e5aq)
read_table(${DATA_DIR}/e5aq_secondary.txt 100 "01" cs100)

set(text "// Generated from data/galileo by codes/generate_code_data.cmake; do not edit.
#include \"galileo_code_data.hpp\"

namespace galcodes::data {
const char* const kE1bHex[kPrns] = {
${e1b}};
const char* const kE1cHex[kPrns] = {
${e1c}};
const char* const kE5aiHex[kPrns] = {
${e5ai}};
const char* const kE5aqHex[kPrns] = {
${e5aq}};
const char* const kE5aqSecondaryBits[kPrns] = {
${cs100}};
}  // namespace galcodes::data
")

# Rewrite only on change so that an unrelated re-run does not rebuild both libraries.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
