# Installs the built library into a scratch prefix, then configures, builds
# and runs a project that finds it with find_package and with pkg-config.
set(prefix ${BINARY_DIR}/consumer-install)
set(build ${BINARY_DIR}/consumer-build)
file(REMOVE_RECURSE ${prefix} ${build})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix} RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
# The consumer is built with the flags of the library's own build, so that a
# sanitizer build links its runtime into the consumer as well.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${build}
  -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=${CONSUMER_C_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINK_FLAGS}" RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configure failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "build failed: ${rc}")
endif()
foreach(consumer IN ITEMS consumer consumer-shared)
  execute_process(COMMAND ${build}/${consumer} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "${consumer} failed: ${rc}")
  endif()
endforeach()
# The archive links the archive: no libkelvora.so among what it needs.
execute_process(COMMAND readelf -d ${build}/consumer OUTPUT_VARIABLE dynamic)
if(dynamic MATCHES "libkelvora")
  message(FATAL_ERROR "kelvora::kelvora linked the shared library")
endif()
execute_process(COMMAND readelf -d ${build}/consumer-shared OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "libkelvora\\.so\\.${VERSION_MAJOR}")
  message(FATAL_ERROR "kelvora::shared did not link libkelvora.so.${VERSION_MAJOR}")
endif()
# C clients compiled with nothing but what pkg-config says: with the shared
# library of the scratch prefix, and with --static the archive.
# The library directory is lib, or lib/<triplet> for a /usr prefix.
file(GLOB_RECURSE pc ${prefix}/kelvora.pc)
get_filename_component(pcdir "${pc}" DIRECTORY)
get_filename_component(libdir "${pcdir}" DIRECTORY)
separate_arguments(cflags UNIX_COMMAND "${CONSUMER_C_FLAGS}")
separate_arguments(lflags UNIX_COMMAND "${CONSUMER_LINK_FLAGS}")
foreach(kind IN ITEMS shared static)
  set(static_flag "")
  if(kind STREQUAL "static")
    set(static_flag --static)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
    pkg-config ${static_flag} --cflags --libs kelvora
    RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc OR NOT flags MATCHES "kelvora" OR NOT flags MATCHES "${prefix}")
    message(FATAL_ERROR "pkg-config ${static_flag}: ${rc} '${flags}'")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(client ${build}/consumer-pc-${kind})
  execute_process(COMMAND cc -std=c99 ${cflags} ${SOURCE_DIR}/tests/consumer/main.c ${flags} ${lflags}
    -o ${client} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "cc with pkg-config ${static_flag} flags failed: ${rc}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${client}
    RESULT_VARIABLE rc)
  execute_process(COMMAND readelf -d ${client} OUTPUT_VARIABLE dynamic)
  if(rc)
    message(FATAL_ERROR "pkg-config ${static_flag} consumer failed: ${rc}")
  endif()
  if(kind STREQUAL "static" AND dynamic MATCHES "libkelvora")
    message(FATAL_ERROR "pkg-config --static consumer needs the shared library")
  elseif(kind STREQUAL "shared" AND NOT dynamic MATCHES "libkelvora")
    message(FATAL_ERROR "pkg-config consumer did not link the shared library")
  endif()
endforeach()
