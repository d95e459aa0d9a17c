# cmake -DDATA_DIR=<data/galileo> -DOUT=<file.cpp> -DPRIMARY=<a,b,...> -DSECONDARY=<a,...>
#   -P generate_code_data.cmake
#
# PRIMARY names the codes whose primary listings <name>.hex are compiled in, SECONDARY
# those with a secondary code of their own for each PRN, <name>_secondary.txt. Checks the
# shape of every file (50 lines of one length, only hex or binary digits) so that a
# damaged copy fails the build instead of producing wrong chips; that the length is the
# code's is checked where the chips are unpacked, against the table of signals.
set(kPrns 50)
string(REPLACE "," ";" PRIMARY "${PRIMARY}")
string(REPLACE "," ";" SECONDARY "${SECONDARY}")

function(read_table file charset out_var)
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
  set(first_len "")
  foreach(line IN LISTS lines)
    math(EXPR prn "${prn} + 1")
    string(STRIP "${line}" line)
    string(LENGTH "${line}" len)
    if(first_len STREQUAL "")
      set(first_len ${len})
    elseif(NOT len EQUAL first_len)
      message(FATAL_ERROR "${file}: PRN ${prn} has ${len} digits, PRN 1 has ${first_len}")
    endif()
    if(NOT line MATCHES "^[${charset}]+$")
      message(FATAL_ERROR "${file}: PRN ${prn} has characters outside [${charset}]")
    endif()
    string(APPEND body "    \"${line}\",\n")
  endforeach()
  set(${out_var} "${body}" PARENT_SCOPE)
endfunction()

# Emits one array of lines per file and a listing table naming them.
function(emit_listings names suffix charset table_name out_var)
  set(arrays "")
  set(rows "")
  set(count 0)
  foreach(name IN LISTS names)
    read_table(${DATA_DIR}/${name}${suffix} "${charset}" body)
    string(MAKE_C_IDENTIFIER "${name}${suffix}" id)
    string(APPEND arrays "static const char* const k_${id}[kPrns] = {\n${body}};\n")
    string(APPEND rows "    {\"${name}\", k_${id}},\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    string(APPEND rows "    {nullptr, nullptr},\n")
  endif()
  set(${out_var} "${arrays}const Listing ${table_name}[] = {\n${rows}};
const int ${table_name}Count = ${count};
" PARENT_SCOPE)
endfunction()

emit_listings("${PRIMARY}" ".hex" "0-9A-Fa-f" kPrimaryHex primary)
emit_listings("${SECONDARY}" "_secondary.txt" "01" kSecondaryBits secondary)

set(text "// Generated from data/galileo by codes/generate_code_data.cmake; do not edit.
#include \"galileo_code_data.hpp\"

namespace galcodes::data {
${primary}${secondary}}  // namespace galcodes::data
")

# Rewrite only on change so that an unrelated re-run does not rebuild both libraries.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
