// Slot lookup, tick period and the module-wide state shared by all slots.
#pragma once

#include <cstdint>

#include "frame/bytes.h"
#include "kelvora/kelvora.h"

namespace kv {

// The tick interval given to seqInit, in microseconds x 128.
extern uint32_t tickIntervalX128;
// The two notification records handed to repeatCallback (kind 0 and 1).
extern RepeatInfo loopInfo;
extern RepeatInfo songRepeatInfo;

// A slot found by lookupEnv: its MidiEnv and the library-only part of it.
struct Slot {
  MidiEnv *env = nullptr;
  PlayerState *ps = nullptr;
  explicit operator bool() const { return env != nullptr; }
};

// The MidiEnv of a slot; null when system is null or 2 x slot + 1 >=
// slotPairCount (unsigned), or the slot has no MidiEnv.
MidiEnv *slotEnv(const MidiSystem *system, uint32_t slot);

// The same as a Slot. Inline, so that the MidiEnv comes back in a register
// (a record is returned through memory) and each caller works out the player
// state itself.
[[gnu::always_inline]] inline Slot lookupEnv(const MidiSystem *system, uint32_t slot) {
  MidiEnv *env = slotEnv(system, slot);
  if (env == nullptr) return {};
  return {env, &env->player};
}

// The extent of sequence data named by a SizedRef; a null pointer gives an
// empty extent.
inline DataExtent extentOf(const SizedRef &ref) {
  if (ref.pointer == nullptr) return {};
  const auto *begin = static_cast<const uint8_t *>(ref.pointer);
  return {begin, begin + ref.size};
}

// The extent of a slot's sequence data, from its SizedRef. The slot must
// exist.
DataExtent slotExtent(const MidiSystem *system, uint32_t slot);

// The port list: the system's buffer table.
inline const SystemTable *portList(const MidiSystem *system) { return system->table; }

// tickPeriod := ((usecPerBeat << 7) / division << 8) / tempoScale. A division
// or tempo scale of 0 gives tickPeriod 0, which the MIDI tick treats as a
// clock that stands still.
void updateTickPeriod(PlayerState &ps);

}  // namespace kv
