# Warning sets. The library core is held to the strictest one.
set(KELVORA_WARNINGS -Wall -Wextra -Werror)
set(KELVORA_CORE_WARNINGS ${KELVORA_WARNINGS} -Wconversion -Wshadow -Wcast-align)
