// The bounded reads of frame/bytes.h that are not inline: each is used from
// several files, and one copy serves them all.
#include "frame/bytes.h"

namespace kv {

const uint8_t *DataExtent::at(const uint8_t *base, uint32_t offset, uint32_t n) const {
  if (!holds(base, 0)) return nullptr;
  auto left = reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(base);
  if (offset > left || left - offset < n) return nullptr;
  return base + offset;
}

bool readU32(const DataExtent &data, const uint8_t *base, uint32_t offset, uint32_t &out) {
  const uint8_t *p = data.at(base, offset, 4);
  if (p == nullptr) return false;
  out = loadU32(p);
  return true;
}

bool readU16(const DataExtent &data, const uint8_t *base, uint32_t offset, uint16_t &out) {
  const uint8_t *p = data.at(base, offset, 2);
  if (p == nullptr) return false;
  out = loadU16(p);
  return true;
}

}  // namespace kv
