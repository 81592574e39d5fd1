// The one trivial consumer that every player under test hands its messages
// to: a running checksum and a count, so the compiler cannot drop the work and
// every player can be checked to have delivered the same music.
#pragma once

#include <cstdint>

namespace kelvora::bench {

struct Consumer {
  uint32_t sum = 0;
  uint64_t count = 0;

  // A message as a packed value (status in bits 0-7, data bytes above) and
  // its byte count.
  inline void take(uint32_t packed, uint32_t length) {
    sum = (sum ^ packed) * 16777619u + length;
    ++count;
  }
  // Output bytes taken as a block, as a client empties an output buffer.
  inline void takeBytes(const uint8_t *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) sum = sum * 31u + bytes[i];
  }
};

}  // namespace kelvora::bench
