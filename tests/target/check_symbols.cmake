# Fails when the library archive needs anything from outside beyond what it
# is allowed: no heap (malloc, new, free), no C library apart from the few
# routines the platform layer's stand-ins use, no C++ runtime. Works on the
# target archive and on the host one.
#   cmake -DNM=... -DARCHIVE=libkelvora.a -P check_symbols.cmake
#
# Every object may use what the compiler itself emits calls to for copies and
# clears (memcpy, memset, memmove: the platform provides them) and the
# linker's symbols for position-independent code. Not the compiler's runtime
# helpers (64-bit division __divdi3 and the like): the toolchain's libgcc is
# built for MIPS32 and brings instructions (clz, mul) that an R3000 lacks. Objects of platform/ may also use the C library's fputs and
# stderr (the default console sink) and strncmp (the registry's name match).
# The two services the module imports from the kernel, registerLibrary and
# the console's printf (kv::consolePrintf), may be left to the link: on the
# target the module's archive does not hold their stand-ins.
cmake_minimum_required(VERSION 3.25)
foreach(var NM ARCHIVE)
  if(NOT ${var})
    message(FATAL_ERROR "check_symbols: ${var} not given")
  endif()
endforeach()

set(anywhere "^(memcpy|memset|memmove|_GLOBAL_OFFSET_TABLE_|_gp_disp|__gnu_local_gp)$")
# -DINSTRUMENTED=ON: a sanitizer or coverage build, whose instrumentation
# calls its own runtime.
if(INSTRUMENTED)
  set(anywhere "${anywhere}|^__(asan|ubsan|sanitizer|sancov|gcov|llvm_profile)_")
endif()
set(platformOnly "^(fputs|stderr|strncmp)$")
set(kernelImports "^(registerLibrary|_ZN2kv13consolePrintfEPKcz)$")
set(platformMembers "^(console|registry)\\.cpp\\.o$")

get_filename_component(archiveName ${ARCHIVE} NAME)
string(RANDOM LENGTH 8 tag)
set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${archiveName}.check_symbols.${tag}.txt)
execute_process(COMMAND ${NM} -A ${ARCHIVE} OUTPUT_FILE ${scratch} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_symbols: ${NM} failed on ${ARCHIVE}")
endif()
file(STRINGS ${scratch} lines)
file(REMOVE ${scratch})

# Symbols defined anywhere in the archive resolve inside the library.
set(defined "")
set(undefined "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[^:]+:([^:]+):([0-9a-f]*) +([A-Za-z]) (.+)$")
    continue()
  endif()
  set(member "${CMAKE_MATCH_1}")
  set(address "${CMAKE_MATCH_2}")
  set(kind "${CMAKE_MATCH_3}")
  set(name "${CMAKE_MATCH_4}")
  # A weak reference without an address is still a reference.
  if(kind STREQUAL "U" OR (kind MATCHES "^[wv]$" AND address STREQUAL ""))
    list(APPEND undefined "${member}|${name}")
  else()
    list(APPEND defined "${name}")
  endif()
endforeach()

set(problems 0)
set(external "")
foreach(entry IN LISTS undefined)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 member)
  list(GET entry 1 name)
  if(name IN_LIST defined OR name MATCHES "${anywhere}")
    continue()
  endif()
  if(name MATCHES "${kernelImports}" OR
     (member MATCHES "${platformMembers}" AND name MATCHES "${platformOnly}"))
    list(APPEND external "${name}")
    continue()
  endif()
  message(SEND_ERROR "check_symbols: ${member}: undefined symbol '${name}' is not allowed in the library core")
  math(EXPR problems "${problems} + 1")
endforeach()

if(NOT lines)
  message(FATAL_ERROR "check_symbols: no symbols in ${ARCHIVE}")
endif()
if(problems GREATER 0)
  message(FATAL_ERROR "check_symbols: ${ARCHIVE}: ${problems} symbol(s) not allowed")
endif()
list(REMOVE_DUPLICATES external)
list(JOIN external ", " external)
message(STATUS "check_symbols: ${archiveName}: outside the library only ${external}")
