/*
 * Builds the one-line refusals and the longer reads: varLen moves pos through u8, while tag and id
 * look at a given offset, leave pos alone and are bounded by the whole span, not by end.
 */
#include "host/formats/cursor.h"

#include <algorithm>

#include "host/io/text.h"

namespace kelvora::host {

void Cursor::fail(size_t at, const std::string &why) const {
  throw InputError(name_, (place.empty() ? "" : place + ", ") + "byte offset " +
                              std::to_string(base_ + at) + ": " + why);
}

uint32_t Cursor::varLen(int maxBytes, const char *what) {
  // Kept because u8 moves pos on, and the refusal names the number's first byte.
  size_t start = pos;
  uint32_t value = 0;
  for (int i = 0; i < maxBytes; ++i) {
    uint8_t c = u8(what);
    // 0x81 0x48 gives 1, then 1 << 7 | 0x48 = 200.
    value = value << 7 | (c & 0x7F);
    if (!(c & 0x80)) return value;
  }
  fail(start, std::string(what) + " longer than " + std::to_string(maxBytes) + " bytes");
}

bool Cursor::tag(size_t at, const char *t) const {
  // The first test keeps the unsigned subtraction from wrapping.
  return at <= b_.size() && b_.size() - at >= 4 && std::equal(t, t + 4, b_.begin() + at);
}

std::string Cursor::id(size_t at) const {
  std::string s;
  // Fewer than four bytes left give a shorter id, or an empty one.
  for (size_t i = at; i < at + 4 && i < b_.size(); ++i)
    s += b_[i] >= 0x20 && b_[i] < 0x7F ? std::string(1, static_cast<char>(b_[i]))
                                       : "\\x" + hex2(b_[i]);
  return s;
}

}  // namespace kelvora::host
