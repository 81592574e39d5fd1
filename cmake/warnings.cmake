# Warning sets. The library core is held to the strictest one.
# Warnings are errors in our own presets and CI (KELVORA_WERROR=ON), never on a
# plain build by a packager or an embedder: a newer compiler's new warning must
# not break somebody else's build of a release.
option(KELVORA_WERROR "Treat warnings as errors" OFF)
set(KELVORA_WARNINGS -Wall -Wextra -Wformat=2 -Wmissing-declarations)
if(KELVORA_WERROR)
  list(APPEND KELVORA_WARNINGS -Werror)
  # GCC 12 raises -Wrestrict on std::string operations inlined at -O2/-O3
  # that cannot overlap (GCC bug 105329): a warning, not a build failure.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND KELVORA_WARNINGS -Wno-error=restrict)
  endif()
endif()
set(KELVORA_CORE_WARNINGS ${KELVORA_WARNINGS} -Wconversion -Wshadow -Wcast-align)
