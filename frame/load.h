// Chunk checks of the sequence-data loader.
#pragma once

#include <cstdint>

namespace kv {

// Prints the chunk trace line "[TAG!] [NAME]" for the two header words (as
// read, little-endian), then 1 when they spell the expected tag and name.
int checkChunkTag(uint32_t tag, uint32_t name, const char (&expectedTag)[5],
                  const char (&expectedName)[5]);

}  // namespace kv
