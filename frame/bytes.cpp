// The bounded reads of frame/bytes.h that are not inline: each is used from
// several files, and one copy serves them all.
#include "frame/bytes.h"

namespace kv {

// holds(base, 0) spelled out rather than called: at() then needs no frame
// and saves no register, and it is called from the interpreter. A null base
// needs no test of its own: it lies inside an empty extent alone (both ends
// null, see holdsByte), with nothing left, so only offset 0 and n 0 pass,
// and they give null.
const uint8_t *DataExtent::at(const uint8_t *base, uint32_t offset, uint32_t n) const {
  auto b = reinterpret_cast<uintptr_t>(begin);
  auto e = reinterpret_cast<uintptr_t>(end);
  auto q = reinterpret_cast<uintptr_t>(base);
  if (q < b || q > e) return nullptr;
  const uintptr_t left = e - q;
  if (offset > left || left - offset < n) return nullptr;
  return base + offset;
}

bool readU32(const DataExtent &data, const uint8_t *base, uint32_t offset, uint32_t &out) {
  const uint8_t *p = data.at(base, offset, 4);
  if (p == nullptr) return false;
  out = loadU32(p);
  return true;
}

}  // namespace kv
