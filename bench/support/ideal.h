// The floor of any player of this API: a decoder of the sequence data's event
// stream with nothing but the format in it (no clock, no routing, no channel
// state, no loops, no callbacks, no bounds on the data), writing each message
// into a client's output buffer as the library does, for the client's usual
// read-back. What a call to the library costs beyond it is the price of
// what it leaves out.
#pragma once

#include <cstdint>

#include "kelvora/kelvora.h"

namespace kelvora::bench {

// Decodes the block's whole stream from its first delta time to its end of
// track, appending every channel and exclusive message to out (which must
// have room for them all). Returns the messages written.
uint32_t idealDecode(const uint8_t *stream, OutputBuffer *out);

}  // namespace kelvora::bench
