# The library core: frame, MIDI player, song player and the platform layer.
# It uses the standard library's headers only, no exceptions, no RTTI and no
# heap, so that the same sources build for the embedded target.
file(GLOB KELVORA_CORE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/frame/*.cpp
  ${PROJECT_SOURCE_DIR}/midi/*.cpp
  ${PROJECT_SOURCE_DIR}/song/*.cpp)
# platform/: our stand-ins for the two services the module imports from the
# kernel (the console's printf and the loader's registerLibrary, with the
# loader's lookup). On a host they are part of the library, as there is no
# kernel to provide them. On the target they are the kernel's, not the
# module's: they go into an archive of their own, libkelvora_kernel.a, that
# the target's programs link behind the module, and libkelvora.a holds the
# module alone.
file(GLOB KELVORA_PLATFORM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/*.cpp)
set(KELVORA_MODULE_SOURCES ${KELVORA_CORE_SOURCES})
if(NOT KELVORA_TARGET_BUILD)
  list(APPEND KELVORA_CORE_SOURCES ${KELVORA_PLATFORM_SOURCES})
endif()

add_library(kelvora_core OBJECT ${KELVORA_CORE_SOURCES})
target_include_directories(kelvora_core PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_compile_options(kelvora_core PRIVATE ${KELVORA_CORE_WARNINGS}
  -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden)
set_target_properties(kelvora_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(KELVORA_TARGET_BUILD)
  # The module's own code generation (cmake/toolchain-mipsel.cmake).
  target_compile_options(kelvora_core PRIVATE ${KELVORA_TARGET_CORE_OPTIONS})
  set_target_properties(kelvora_core PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endif()
# frame/, midi/ and song/ as one translation unit on the target: the compiler
# sees every caller of every routine, inlines across files, knows which
# registers a callee leaves alone and keeps one copy of each inline helper:
# about 1,000 bytes less than a file at a time, and fewer instructions a
# message. Names in anonymous namespaces share that one unit, so two files of
# the core must not give two such helpers the same name and signature; `make
# check` builds the host's core this way too, so a clash shows there first.
option(KELVORA_CORE_UNITY "Compile frame/, midi/ and song/ as one translation unit"
  ${KELVORA_TARGET_BUILD})
if(KELVORA_CORE_UNITY)
  set_target_properties(kelvora_core PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set_source_files_properties(${KELVORA_MODULE_SOURCES} TARGET_DIRECTORY kelvora_core
    PROPERTIES UNITY_GROUP core)
endif()

add_library(kelvora STATIC $<TARGET_OBJECTS:kelvora_core>)
add_library(kelvora::kelvora ALIAS kelvora)
target_include_directories(kelvora PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
if(KELVORA_TARGET_BUILD)
  # The kernel's services, stood in for. Compiled as the module is; only
  # these objects may call the C library (tests/target/check_symbols.cmake).
  add_library(kelvora_kernel STATIC ${KELVORA_PLATFORM_SOURCES})
  target_include_directories(kelvora_kernel PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_compile_options(kelvora_kernel PRIVATE ${KELVORA_CORE_WARNINGS} ${KELVORA_TARGET_CORE_OPTIONS}
    -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_libraries(kelvora PUBLIC kelvora_kernel)
  # A floating-point instruction or a static constructor fails the build.
  foreach(archive IN ITEMS kelvora kelvora_kernel)
    add_custom_command(TARGET ${archive} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DNM=${CMAKE_NM}
        -DARCHIVE=$<TARGET_FILE:${archive}> -P ${PROJECT_SOURCE_DIR}/tests/target/check_core.cmake
      VERBATIM)
  endforeach()
endif()

if(NOT KELVORA_CORE_ONLY)
  add_library(kelvora_shared SHARED $<TARGET_OBJECTS:kelvora_core>)
  add_library(kelvora::shared ALIAS kelvora_shared)
  set_target_properties(kelvora_shared PROPERTIES OUTPUT_NAME kelvora
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(kelvora_shared PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:include>)
endif()
