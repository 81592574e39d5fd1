// Sequence data built to attack the host commands, shared by their tests.
#pragma once

#include <cstdint>
#include <vector>

#include "host/formats/seqdata.h"

namespace kelvora::test {

// A block of a few bytes that asks for millions of messages a second: a
// tempo of 1 us a quarter at division 128 (a tick period of 1/128 us, the
// player's shortest) and an endless loop one tick long that strikes and
// ends a note on each of ports 0 and 1, so that two tracks grow at once.
inline std::vector<uint8_t> denseEndlessBlock() {
  host::BlockSpec b;
  b.division = 128;
  b.events = {
      0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x01,     // tempo 1 us
      0x00, 0xB1, 32,   1,                          // channel 1 to port 1
      0x00, 0xB0, 99,   0,    0x00, 0xB0, 6,    1,  // loop start
      0x00, 0x90, 60,   100,  0x00, 0x91, 60,   100, 0x01, 0x80, 60, 0x00, 0x81, 60,
      0x00, 0xB0, 99,   1,    0x00, 0xB0, 6,    1,   0x00, 0xB0, 38, 0,  // loop end, endless
      0x01, 0xFF, 0x2F, 0};
  host::ImageOptions o;
  o.songChunk = false;
  return host::writeSequenceData({b}, {}, o).bytes;
}

}  // namespace kelvora::test
