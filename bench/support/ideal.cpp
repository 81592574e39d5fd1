/*
 * Walks the event stream with one pointer and appends the messages behind what the buffer already
 * holds. Delta times are stepped over, not read. The loop ends at the end-of-track meta event
 * alone, and only then is the buffer's fill count updated.
 */
#include "support/ideal.h"

namespace kelvora::bench {

namespace {

inline const uint8_t *skipVarLen(const uint8_t *p) {
  while (*p++ & 0x80) {
  }
  return p;
}

inline const uint8_t *readVarLen(const uint8_t *p, uint32_t &v) {
  uint32_t b;
  v = 0;
  do {
    b = *p++;
    v = (v << 7) | (b & 0x7F);
  } while (b & 0x80);
  return p;
}

}  // namespace

uint32_t idealDecode(const uint8_t *stream, OutputBuffer *out) {
  // Bit t: status type t (0x8 to 0xE) has a second data byte.
  constexpr uint32_t kSecondByte = 0x4E00;
  const uint8_t *p = skipVarLen(stream);
  uint8_t *o = kelvoraOutputData(out) + out->used;
  uint32_t status = 0, messages = 0;
  for (;;) {
    uint32_t b = *p++;
    uint32_t data1;
    if (b & 0x80) {
      if (b >= 0xF0) {
        uint32_t length;
        if (b == 0xFF) {
          uint32_t type = *p++;
          p = readVarLen(p, length);
          if (type == 0x2F) break;
        } else {
          if (b == 0xF0) ++p;  // the byte between 0xF0 and its length
          p = readVarLen(p, length);
          if (b == 0xF0) {
            *o++ = 0xF0;
            for (uint32_t i = 0; i < length; ++i) *o++ = p[i];
            ++messages;
          }
        }
        p = skipVarLen(p + length);
        continue;
      }
      status = b;
      data1 = *p++;
    } else {
      data1 = b;
    }
    o[0] = static_cast<uint8_t>(status);
    o[1] = static_cast<uint8_t>(data1 & 0x7F);
    uint32_t marker = data1;
    // Types 9, A, B and E pass; 8, C and D do not, so a note-off goes out as two bytes, without
    // velocity.
    if ((kSecondByte >> (status >> 4)) & 1) {
      uint32_t data2 = *p++;
      o[2] = static_cast<uint8_t>(data2 & 0x7F);
      marker |= data2;
      o += 3;
    } else {
      o += 2;
    }
    ++messages;
    // A high bit on a data byte means no delta time follows: 90 3C E4 is written as 90 3C 64 and
    // the next event is read at once.
    if ((marker & 0x80) == 0) p = skipVarLen(p);
  }
  out->used = static_cast<uint32_t>(o - kelvoraOutputData(out));
  return messages;
}

}  // namespace kelvora::bench
