# Debian packages (make package), as Debian ships a library and its tools:
# "libkelvora1", the shared library under its soname; "libkelvora-dev", the
# header, the static library, the shared library's link name, the CMake
# package and the pkg-config file, which depends on libkelvora1 of the same
# version; and "kelvora", the command with its outputs module, man pages and
# completion. Each has its own synopsis (the first line of its description;
# no CPACK_PACKAGE_DESCRIPTION_SUMMARY, which CPack would put before every
# one), and its copyright and changelog in
# /usr/share/doc/PACKAGE (cmake/install.cmake). dpkg-shlibdeps works out what
# the binaries depend on.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvora)
set(CPACK_PACKAGE_VENDOR "kelvora developers")
set(CPACK_PACKAGE_CONTACT "kelvora developers <kelvora@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kelvora runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the packages with a shared library (libkelvora1).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)

set(CPACK_DEBIAN_KELVORA_PACKAGE_NAME kelvora)
set(CPACK_DEBIAN_KELVORA_PACKAGE_RECOMMENDS fluid-soundfont-gm)
set(CPACK_DEBIAN_KELVORA_DESCRIPTION
  "build, inspect, render and play kelvora sequence data\nBuilds sequence data from Standard MIDI Files and other MIDI forms, shows\nit, renders it to Standard MIDI Files, audio and piano rolls, and plays it\nto MIDI ports or audio.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkelvora${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)

set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "MIDI sequencer library for embedded players (shared library)\nThe kelvora library turns compact sequence data into MIDI message bytes in\ncaller buffers: no allocation, no threads, caller-owned memory. This\npackage holds the shared library that programs linked against it load.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkelvora-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libkelvora${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "MIDI sequencer library for embedded players (development files)\nThe header, the static library, the CMake package (kelvora::kelvora,\nkelvora::shared) and the pkg-config file for building against the kelvora\nlibrary, with its guide and examples.")
set(CPACK_PACKAGE_FILE_NAME kelvora-${PROJECT_VERSION})
include(CPack)
