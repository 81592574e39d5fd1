# Installs the library with a CMake package (kelvora::kelvora, kelvora::shared)
# and a pkg-config file, so others can consume it either way.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Three components, packaged apart (cmake/package.cmake): "runtime" (the
# shared library under its soname), "dev" (header, static library, the
# shared library's link name, CMake package, pkg-config file) and "kelvora"
# (the command, its outputs module, man pages and completion). The shared
# target is exported as kelvora::shared, its name in the build tree too.
set_target_properties(kelvora_shared PROPERTIES EXPORT_NAME shared)
install(TARGETS kelvora EXPORT kelvoraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS kelvora_shared EXPORT kelvoraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvora DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)
install(EXPORT kelvoraTargets NAMESPACE kelvora::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvora COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelvoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kelvoraConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvora)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelvoraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelvoraConfig.cmake ${PROJECT_BINARY_DIR}/kelvoraConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvora COMPONENT dev)

# The prefix is found from where the .pc file lies, so the file is right for
# whatever --prefix (or DESTDIR of a package) the library is installed to.
file(RELATIVE_PATH KELVORA_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KELVORA_PC_TO_PREFIX "${KELVORA_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvora.pc.in ${PROJECT_BINARY_DIR}/kelvora.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvora-shared.pc.in ${PROJECT_BINARY_DIR}/kelvora-shared.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvora.pc ${PROJECT_BINARY_DIR}/kelvora-shared.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Each package's /usr/share/doc/PACKAGE: its copyright and Debian changelog,
# and the guides and examples of what it holds.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(KELVORA_CHANGELOG_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE KELVORA_CHANGELOG_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT KELVORA_CHANGELOG_EPOCH)
  string(TIMESTAMP KELVORA_CHANGELOG_EPOCH "%s" UTC)
endif()
execute_process(COMMAND date -u -R -d @${KELVORA_CHANGELOG_EPOCH}
  OUTPUT_VARIABLE KELVORA_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KELVORA_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${KELVORA_DEBIAN_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${KELVORA_DEBIAN_DIR}/changelog.Debian.gz
  COMMAND gzip -9nc ${KELVORA_DEBIAN_DIR}/changelog > ${KELVORA_DEBIAN_DIR}/changelog.Debian.gz
  DEPENDS ${KELVORA_DEBIAN_DIR}/changelog COMMENT "Debian changelog" VERBATIM)
add_custom_target(kelvora_changelog ALL DEPENDS ${KELVORA_DEBIAN_DIR}/changelog.Debian.gz)
set(KELVORA_PACKAGE_OF_kelvora kelvora)
set(KELVORA_PACKAGE_OF_runtime libkelvora${PROJECT_VERSION_MAJOR})
set(KELVORA_PACKAGE_OF_dev libkelvora-dev)
foreach(component IN ITEMS runtime dev kelvora)
  if(component STREQUAL "kelvora" AND NOT TARGET kelvora_cli)
    continue()
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${KELVORA_DEBIAN_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KELVORA_PACKAGE_OF_${component}}
    COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/docs/library.md ${PROJECT_SOURCE_DIR}/docs/target.md
  ${PROJECT_SOURCE_DIR}/docs/performance.md ${PROJECT_SOURCE_DIR}/docs/robustness.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KELVORA_PACKAGE_OF_dev} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/library_example.c ${PROJECT_SOURCE_DIR}/examples/play_file.c
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KELVORA_PACKAGE_OF_dev}/examples COMPONENT dev)

if(TARGET kelvora_cli)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/format.md
    ${PROJECT_SOURCE_DIR}/docs/song-script.md ${PROJECT_SOURCE_DIR}/docs/roll.md
    ${PROJECT_SOURCE_DIR}/docs/example-roll.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KELVORA_PACKAGE_OF_kelvora} COMPONENT kelvora)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/example.song ${PROJECT_SOURCE_DIR}/examples/add_loop_points.py
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KELVORA_PACKAGE_OF_kelvora}/examples COMPONENT kelvora)
  install(TARGETS kelvora_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kelvora)
  # Where the command looks for it (host/CMakeLists.txt).
  install(TARGETS kelvora_outputs LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kelvora
    COMPONENT kelvora)
  include(docs)
endif()
include(package)
