// Bounded little-endian access to sequence data.
//
// Every read of sequence data goes through these helpers. The data's extent
// is the client's SizedRef: nothing at or beyond begin + size is ever read,
// and loads assemble bytes one at a time so a misaligned field never traps.
#pragma once

#include <cstdint>

namespace kv {

inline uint16_t loadU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Always inline: on the target the four byte loads become one unaligned
// word load (lwl and lwr), fewer bytes than a call, but the inliner weighs
// them as written and kept one out-of-line copy that eight readers called.
[[gnu::always_inline]] inline uint32_t loadU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The bytes [begin, end) of one slot's sequence data. An empty extent (both
// null) holds nothing, so every read from it fails.
struct DataExtent {
  const uint8_t *begin = nullptr;
  const uint8_t *end = nullptr;

  // True when the n bytes from p lie wholly inside the extent.
  bool holds(const uint8_t *p, uint32_t n) const {
    auto b = reinterpret_cast<uintptr_t>(begin);
    auto e = reinterpret_cast<uintptr_t>(end);
    auto q = reinterpret_cast<uintptr_t>(p);
    return p != nullptr && q >= b && q <= e && e - q >= n;
  }

  // holds(p, 1), in two comparisons: an extent is either empty (both ends
  // null, so nothing lies below end) or starts at a real address, above null.
  bool holdsByte(const uint8_t *p) const {
    auto q = reinterpret_cast<uintptr_t>(p);
    return q >= reinterpret_cast<uintptr_t>(begin) && q < reinterpret_cast<uintptr_t>(end);
  }

  // base + offset when the n bytes there lie inside the extent, else null.
  // Computed without forming an out-of-range pointer. Defined once
  // (bytes.cpp): it serves the table reads, none of which is on a hot path.
  const uint8_t *at(const uint8_t *base, uint32_t offset, uint32_t n) const;

  // Bytes left from p to the end (0 when p lies outside).
  uint32_t left(const uint8_t *p) const {
    if (!holds(p, 0)) return 0;
    auto n = reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(p);
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
  }
};

// Reads a u32 at base + offset into out; false (out untouched) when it
// lies outside the extent.
bool readU32(const DataExtent &data, const uint8_t *base, uint32_t offset, uint32_t &out);

}  // namespace kv
