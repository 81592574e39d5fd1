# The man pages and the bash completion are written from the built command's
# own --help (scripts/gen-docs.py, help2man), so they cannot drift from it.
# Without help2man a plain build simply goes without them.
find_program(KELVORA_HELP2MAN help2man)
find_package(Python3 COMPONENTS Interpreter)
if(NOT KELVORA_HELP2MAN OR NOT Python3_Interpreter_FOUND)
  message(STATUS "kelvora: help2man or python3 missing, no man pages or completion")
  return()
endif()

set(KELVORA_DOCS_DIR ${PROJECT_BINARY_DIR}/share)
add_custom_command(OUTPUT ${KELVORA_DOCS_DIR}/man1/kelvora.1 ${KELVORA_DOCS_DIR}/kelvora.bash
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen-docs.py
    $<TARGET_FILE:kelvora_cli> ${PROJECT_VERSION} ${KELVORA_DOCS_DIR}
  DEPENDS kelvora_cli ${PROJECT_SOURCE_DIR}/scripts/gen-docs.py
  COMMENT "Man pages and bash completion from kelvora --help" VERBATIM)
add_custom_target(kelvora_docs ALL DEPENDS ${KELVORA_DOCS_DIR}/man1/kelvora.1)

install(DIRECTORY ${KELVORA_DOCS_DIR}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT kelvora
  FILES_MATCHING PATTERN "*.1")
install(FILES ${KELVORA_DOCS_DIR}/kelvora.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME kelvora COMPONENT kelvora)
