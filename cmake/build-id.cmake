# Writes OUT, a header defining KELVORA_OUTPUTS_BUILD_ID: a hash of what the
# build is made with (SALT: compiler, flags, build type) and of the contents
# of every file in the list FILES names. The command and the outputs module
# pass std::string, std::vector and our own classes across their boundary, so
# a module loads only into the build that made it. Run at every build (cmake
# -P); the header is rewritten only when the id changes.
file(STRINGS "${FILES}" files)
set(text "${SALT}")
foreach(f IN LISTS files)
  file(SHA256 "${f}" h)
  string(APPEND text "\n${f} ${h}")
endforeach()
string(SHA256 id "${text}")
string(SUBSTRING "${id}" 0 16 id)
set(header "#define KELVORA_OUTPUTS_BUILD_ID \"${id}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL header)
  file(WRITE "${OUT}" "${header}")
endif()
