// The General MIDI names the roll shows: the 128 instruments of the program
// numbers, and short names of the percussion keys (35 to 81) on channel 10
// (channel 9 counted from 0).
#pragma once

#include <cstdint>

namespace kelvora::host {

// "Acoustic Grand Piano" for program 0; program & 127.
const char *instrumentName(uint8_t program);
// "kick", "snare", "closed hat"...; nullptr outside 35 to 81.
const char *drumName(uint8_t key);

}  // namespace kelvora::host
