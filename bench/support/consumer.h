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
  // Output bytes taken as a block, as a client empties an output buffer: a
  // plain byte sum, which the compiler turns into vector code, so reading
  // the buffer costs a small fraction of a nanosecond per message.
  inline void takeBytes(const uint8_t *bytes, uint32_t n) {
    uint32_t s = 0;
    for (uint32_t i = 0; i < n; ++i) s += bytes[i];
    sum = (sum ^ s) * 16777619u;
  }
};

}  // namespace kelvora::bench
