// The MIDI tick as the plain walk over every MIDI tick: one playEnv at each
// tick that has an event due, the accumulator lowered by one tick period per
// step. The library moves from event to event by arithmetic instead; this
// walk is what it must match to the last bit (tests and fuzz/fuzz_tick.cpp
// compare the two). Test code only: it costs one loop turn per MIDI tick.
#pragma once

#include <cstdint>

#include "frame/env.h"
#include "midi/midi.h"
#include "midi/player.h"
#include "platform/console.h"
#include "song/song.h"

namespace kelvora::test {

inline void referenceTickMidi(MidiEnv &env, const SystemTable *ports, const kv::DataExtent &data) {
  PlayerState &ps = env.player;
  uint32_t a = ps.tickAccum + kv::tickIntervalX128;
  // The slot's share of the call's bound, taken at its first tick with
  // events due and spent over all of them.
  uint32_t share = 0, budget = 0;
  bool busy = false;
  auto spent = [&] {
    if (busy) kv::callEvents.left -= share - budget;
  };
  for (;;) {
    if (env.currentTick >= ps.nextEventTick) {
      if (!busy) {
        share = budget = kv::slotShare();
        ++kv::callEvents.busy;
        busy = true;
      }
      int r = kv::playEnv(env, ports, data, budget);
      if (r == 0) {
        env.flags &= ~MIDI_PLAYING;
        kv::releaseUsedChannels(env, ports);
        ps.tickAccum = 0;
        return spent();
      }
      if (r == kv::kEventsDue) {
        if (kv::callEvents.stopped++ == 0) kv::callEvents.waitingTick = env.currentTick;
        ps.tickAccum = 0;
        return spent();
      }
    }
    if (ps.tickPeriod == 0) {
      ps.tickAccum = 0;
      return spent();
    }
    if (a < ps.tickPeriod) {
      ps.tickAccum = a;
      return spent();
    }
    ++env.currentTick;
    a -= ps.tickPeriod;
  }
}

// What the call bound's shares remember of the reference's own calls: the
// library's module-wide record belongs to the system it plays, so each
// reference system keeps its own (0 after seqInit).
struct ReferenceCalls {
  uint32_t contenders = 0;
};

// seqTick with the reference MIDI tick: every slot in order, the MIDI tick
// and then, reading flags afresh, the song tick.
inline void referenceSeqTick(const MidiSystem *system, ReferenceCalls &calls) {
  const SystemTable &table = *system->table;
  const kv::CallEvents library = kv::callEvents;
  kv::callEvents = {library.bound, library.bound, 0, 0, 0, calls.contenders};
  for (int64_t i = 0; 2 * i + 1 < table.slotPairCount; ++i) {
    auto *env = static_cast<MidiEnv *>(table.slotPairs[2 * i + 1].pointer);
    if (env == nullptr) continue;
    if (env->flags & MIDI_PLAYING)
      referenceTickMidi(*env, &table, kv::extentOf(table.slotPairs[2 * i]));
    if (env->flags & SONG_PLAYING) kv::tickSong(system, static_cast<uint32_t>(i), *env);
    if (kv::shownEventLines != 0) kv::flushEventLines();
  }
  kv::endTickCall(table);
  calls.contenders = kv::callEvents.contenders;
  kv::callEvents = library;
  kv::flushOverruns();
}

}  // namespace kelvora::test
