# Installs the library with a CMake package (kelvora::kelvora, kelvora::shared)
# and a pkg-config file, so others can consume it either way.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS kelvora kelvora_shared EXPORT kelvoraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvora DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kelvoraTargets NAMESPACE kelvora::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvora)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelvoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kelvoraConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvora)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelvoraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelvoraConfig.cmake ${PROJECT_BINARY_DIR}/kelvoraConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvora)

# The prefix is found from where the .pc file lies, so the file is right for
# whatever --prefix (or DESTDIR of a package) the library is installed to.
file(RELATIVE_PATH KELVORA_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KELVORA_PC_TO_PREFIX "${KELVORA_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvora.pc.in ${PROJECT_BINARY_DIR}/kelvora.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvora.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET kelvora_cli)
  install(TARGETS kelvora_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
