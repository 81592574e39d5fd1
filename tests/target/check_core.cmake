# Fails when the library archive holds floating point or a static
# constructor, or an object not built for MIPS I soft-float. Run after every target build of the library, and as a test.
#   cmake -DOBJDUMP=... -DNM=... -DARCHIVE=libkelvora.a -P check_core.cmake
#
# The core is compiled soft-float, so floating point in the source shows up
# as calls to the compiler's soft-float routines rather than as FPU
# instructions; both are looked for. An object built for the FPU by mistake
# is caught by its instructions.
cmake_minimum_required(VERSION 3.25)
foreach(var OBJDUMP NM ARCHIVE)
  if(NOT ${var})
    message(FATAL_ERROR "check_core: ${var} not given")
  endif()
endforeach()

set(problems 0)
get_filename_component(archiveName ${ARCHIVE} NAME)
string(RANDOM LENGTH 8 tag)
set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${archiveName}.check_core.${tag}.txt)

# 1. FPU instructions (coprocessor 1), by mnemonic, in every code section.
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${ARCHIVE}
  OUTPUT_FILE ${scratch} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_core: ${OBJDUMP} failed on ${ARCHIVE}")
endif()
file(STRINGS ${scratch} lines)
set(fpuOp "^([lsd][wd]x?c1|[ms][ft]h?c1|[cd]?m[ft]c1|[cs]tc1|cfc1|bc1[a-z]*|[a-z0-9]+(\\.[a-z]+)*\\.(s|d|ps|w|l))$")
set(member "?")
set(function "?")
set(instructions 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ \t]+):[ \t]+file format")
    set(member "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[0-9a-f]+ <(.+)>:$")
    set(function "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ *[0-9a-f]+:\t([^\t ]+)")
    math(EXPR instructions "${instructions} + 1")
    if(CMAKE_MATCH_1 MATCHES "${fpuOp}")
      message(SEND_ERROR "check_core: ${member}: floating-point instruction '${CMAKE_MATCH_1}' in ${function}")
      math(EXPR problems "${problems} + 1")
    endif()
  endif()
endforeach()

# 2. Calls to soft-float routines (__addsf3, __fixdfsi, __floatsidf, ...) and
#    start-up code (static constructors), from the symbol table.
execute_process(COMMAND ${NM} -A ${ARCHIVE} OUTPUT_FILE ${scratch} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_core: ${NM} failed on ${ARCHIVE}")
endif()
file(STRINGS ${scratch} symbols)
foreach(line IN LISTS symbols)
  if(NOT line MATCHES "^[^:]+:([^:]+):[ 0-9a-f]* ([A-Za-z]) (.+)$")
    continue()
  endif()
  set(member "${CMAKE_MATCH_1}")
  set(kind "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_3}")
  if(kind STREQUAL "U" AND name MATCHES "^__[a-z]*(sf|df|tf|xf)[a-z0-9]*$")
    message(SEND_ERROR "check_core: ${member}: calls the soft-float routine '${name}'")
    math(EXPR problems "${problems} + 1")
  elseif(name MATCHES "^_GLOBAL__sub_I_|^_GLOBAL__I_")
    message(SEND_ERROR "check_core: ${member}: static constructor '${name}'")
    math(EXPR problems "${problems} + 1")
  endif()
endforeach()

# 3. Sections that the start-up code would run.
execute_process(COMMAND ${OBJDUMP} -h ${ARCHIVE} OUTPUT_FILE ${scratch} RESULT_VARIABLE rc)
file(STRINGS ${scratch} sections)
set(member "?")
foreach(line IN LISTS sections)
  if(line MATCHES "^([^ \t]+):[ \t]+file format")
    set(member "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ *[0-9]+ (\\.init_array|\\.preinit_array|\\.ctors|\\.init)[ .]")
    message(SEND_ERROR "check_core: ${member}: static constructor section '${CMAKE_MATCH_1}'")
    math(EXPR problems "${problems} + 1")
  endif()
endforeach()

# 4. Every object built for MIPS I and the soft-float ABI, as the module is:
#    a file compiled with other flags would bring instructions an R3000 lacks.
#    Only when the archive carries MIPS ABI flags (the target build).
execute_process(COMMAND ${OBJDUMP} -p ${ARCHIVE} OUTPUT_FILE ${scratch} RESULT_VARIABLE rc)
file(STRINGS ${scratch} headers)
set(member "?")
foreach(line IN LISTS headers)
  if(line MATCHES "^([^ \t]+):[ \t]+file format")
    set(member "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ISA: (.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "MIPS1")
    message(SEND_ERROR "check_core: ${member}: built for ${CMAKE_MATCH_1}, not MIPS1")
    math(EXPR problems "${problems} + 1")
  elseif(line MATCHES "^FP ABI: (.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "Soft float")
    message(SEND_ERROR "check_core: ${member}: FP ABI ${CMAKE_MATCH_1}, not soft float")
    math(EXPR problems "${problems} + 1")
  endif()
endforeach()
file(REMOVE ${scratch})

if(instructions EQUAL 0)
  message(FATAL_ERROR "check_core: no instructions found in ${ARCHIVE}")
endif()
if(problems GREATER 0)
  message(FATAL_ERROR "check_core: ${ARCHIVE}: ${problems} problem(s)")
endif()
message(STATUS "check_core: ${archiveName}: ${instructions} instructions, no floating point, no static constructors")
