# Debian packages (make package): "kelvora", the command with its man pages and
# completion, and "libkelvora-dev", the header, static and shared library, CMake
# package and pkg-config file. dpkg-shlibdeps works out what each depends on.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvora)
set(CPACK_PACKAGE_VENDOR "kelvora developers")
set(CPACK_PACKAGE_CONTACT "kelvora developers <kelvora@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kelvora dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_KELVORA_PACKAGE_NAME kelvora)
set(CPACK_DEBIAN_KELVORA_DESCRIPTION
  "build, inspect, render and play kelvora sequence data\n Builds sequence data from Standard MIDI Files, shows it, renders it to\n Standard MIDI Files and plays it to MIDI ports or audio.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkelvora-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "MIDI sequencer library for embedded players (development files)\n The kelvora library turns compact sequence data into MIDI message bytes in\n caller buffers: no allocation, no threads, caller-owned memory.")
set(CPACK_PACKAGE_FILE_NAME kelvora-${PROJECT_VERSION})
include(CPack)
