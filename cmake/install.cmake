# Installs the library with a CMake package (kelvora::kelvora, kelvora::shared)
# and a pkg-config file, so others can consume it either way.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Two components, packaged apart: "dev" (header, libraries, CMake package,
# pkg-config file) and "kelvora" (the command, its man pages and completion).
install(TARGETS kelvora kelvora_shared EXPORT kelvoraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dev)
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
install(FILES ${PROJECT_BINARY_DIR}/kelvora.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

if(TARGET kelvora_cli)
  install(TARGETS kelvora_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kelvora)
  # Where the command looks for it (host/CMakeLists.txt).
  install(TARGETS kelvora_outputs LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kelvora
    COMPONENT kelvora)
  include(docs)
endif()
include(package)
