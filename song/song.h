// The song player's routines that other subsystems call.
#pragma once

#include <cstdint>

#include "kelvora/kelvora.h"

namespace kv {

// The song tick of a slot whose song plays: fade step, then the next commands
// once the song's block has stopped.
void tickSong(const MidiSystem *system, uint32_t slot, MidiEnv &env);

}  // namespace kv
