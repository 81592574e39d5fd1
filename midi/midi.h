// The MIDI player's routines that other subsystems call.
#pragma once

#include <cstdint>

#include "frame/bytes.h"
#include "kelvora/kelvora.h"

namespace kv {

// One seqTick call's worth of playback for a slot whose block plays. data is
// the reference to the slot's sequence data: the interpreter reads nothing
// outside it. Taken as the reference, so that a call with nothing to play
// does not work out the extent.
void tickMidi(MidiEnv &env, const SystemTable *ports, const SizedRef &data);

// Sends a controller message (channel nibble ignored) on all 16 channels of
// the slot, in channel order.
void sendToAllChannels(const MidiSystem *system, uint32_t slot, uint32_t message, uint32_t length);

}  // namespace kv
