# Warning sets. The library core is held to the strictest one.
# Warnings are errors in our own presets and CI (KELVORA_WERROR=ON), never on a
# plain build by a packager or an embedder: a newer compiler's new warning must
# not break somebody else's build of a release.
option(KELVORA_WERROR "Treat warnings as errors" OFF)
set(KELVORA_WARNINGS -Wall -Wextra)
if(KELVORA_WERROR)
  list(APPEND KELVORA_WARNINGS -Werror)
endif()
set(KELVORA_CORE_WARNINGS ${KELVORA_WARNINGS} -Wconversion -Wshadow -Wcast-align)
