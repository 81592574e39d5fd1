// Selection, timing and transport: choosing a block, the MIDI tick that
// turns the client's fixed interval into MIDI ticks, start, stop and locate.
#include <cstddef>
#include <cstring>

#include "frame/env.h"
#include "frame/format.h"
#include "midi/midi.h"
#include "midi/player.h"
#include "platform/console.h"

namespace kv {

CallEvents callEvents = {};

void endTickCall(const SystemTable &table) {
  CallEvents &c = callEvents;
  // A call with no events due leaves the shares as they were.
  if (c.busy == 0) return;
  c.contenders = 0;
  if (c.stopped == 0) return;
  c.contenders = playingSlots(table);
  // One line for the call: the slot that waits and its tick, or how many
  // slots wait.
  if (c.stopped == 1)
    consolePrintf("tickMidi %d events in one call: tick %d waits\n", static_cast<int32_t>(c.bound),
                  static_cast<int32_t>(c.waitingTick));
  else
    consolePrintf("tickMidi %d events in one call: %d slots wait\n", static_cast<int32_t>(c.bound),
                  static_cast<int32_t>(c.stopped));
}

uint32_t playingSlots(const SystemTable &table) {
  uint32_t n = 0;
  for (int32_t i = 0; 2 * i + 1 < table.slotPairCount; ++i) {
    const auto *env = static_cast<const MidiEnv *>(table.slotPairs[2 * i + 1].pointer);
    if (env != nullptr && (env->flags & MIDI_PLAYING) != 0) ++n;
  }
  return n;
}

namespace {

// Playback ends as the MIDI tick ends it: nothing may be left sounding.
void stopAtEnd(MidiEnv &env, const SystemTable *ports) {
  env.flags &= ~MIDI_PLAYING;
  releaseUsedChannels(env, ports);
  env.player.tickAccum = 0;
}

// The block's header, its compression table (when it counts) and the first
// byte of its stream must lie inside the data; null when they do not.
struct BlockView {
  const uint8_t *header = nullptr;
  const uint8_t *comprTable = nullptr;
  const uint8_t *stream = nullptr;
  uint16_t division = 0;
};

BlockView viewBlock(const DataExtent &data, const uint8_t *midiChunk, uint32_t index) {
  BlockView v;
  uint32_t offset;
  if (index > (0xFFFFFFFFu - indexTableField) / indexEntryBytes ||
      !readU32(data, midiChunk, indexTableField + indexEntryBytes * index, offset))
    return v;
  const uint8_t *block = data.at(midiChunk, offset, blockHeaderBytes);
  if (block == nullptr) return v;
  uint32_t streamOffset = loadU32(block + blockStreamField);
  uint16_t mode = loadU16(block + blockModeField);
  uint16_t size = loadU16(block + blockTableSizeField);
  if (comprTableCounts(mode, size, streamOffset)) {
    if (data.at(block, blockTableField, size) == nullptr) return v;
    v.comprTable = block + blockModeField;  // sizes and entries are read relative to the mode field
  }
  v.stream = data.at(block, streamOffset, 1);
  if (v.stream == nullptr) return v;
  v.header = block;
  v.division = loadU16(block + blockDivisionField);
  return v;
}

}  // namespace

void rewindMidi(MidiEnv &env, const DataExtent &data) {
  PlayerState &ps = env.player;
  env.currentTick = 0;
  ps.nextEventTick = 0;
  ps.tickAccum = 0;
  ps.tickPeriod = 0;
  ps.runningStatus = 0;
  ps.noDeltaFlag = 0;
  ps.loopId = 255;
  ps.nrpnSelect = 255;
  ps.readPos = ps.trackStart;
  memset(ps.chVolume, 127, sizeof ps.chVolume);
  // Every shadow byte 255 (pitch bend 0xFFFF): nothing remembered.
  memset(ps.chShadow, 0xFF, sizeof ps.chShadow);
  updateTickPeriod(ps);
  // A first delta time that runs past the data leaves the position at its
  // end, where the first playEnv call reports it.
  if (!readDeltaTime(ps, data)) ps.readPos = data.end;
}

namespace {

// The MIDI tick from its first playEnv on, with a = tickAccum + the interval.
// The clock moves from one tick with events due to the next in one step: to
// the next event's tick when the time reaches it, else as far as the time
// goes, so a call costs what it plays, not the ticks it covers. The result is
// the tick-by-tick walk's to the last bit: that walk steps over d ticks with
// nothing due while a covers them, so it stops after min(d, a / period)
// steps, with the rest of a in the accumulator. The product is 64-bit (a
// widening multiply); the one division, taken only where the time runs out
// before the next event, is 32-bit. playEnv takes the steps from one event's
// tick to the next while the time lasts, so it runs once: what it leaves is
// a time that does not reach the next event.
void tickMidiFrom(MidiEnv &env, const SystemTable *ports, const DataExtent &data, uint32_t a) {
  PlayerState &ps = env.player;
  uint32_t period = ps.tickPeriod;
  // A tick period of 0 (division, tempo or tempo scale 0) is a clock that
  // stands still: what is due now plays, time does not pile up.
  if (env.currentTick < ps.nextEventTick) {
    uint32_t d = ps.nextEventTick - env.currentTick;
    if (period == 0 || uint64_t{d} * period > a) goto carry;
    env.currentTick = ps.nextEventTick;
    a -= d * period;
  }
  {
    const uint32_t share = slotShare();
    PlayLimits limits{share, a};
    int r = playEnv(env, ports, data, limits);
    callEvents.left -= share - limits.budget;
    ++callEvents.busy;
    if (r == 0) {
      stopAtEnd(env, ports);
      return;
    }
    if (r == kEventsDue) {
      // The bound: what is due stays due for the next call, and this slot's
      // clock waits; the time it could not use is dropped.
      if (callEvents.stopped++ == 0) callEvents.waitingTick = env.currentTick;
      ps.tickAccum = 0;
      return;
    }
    a = limits.time;
    period = ps.tickPeriod;  // a tempo event may have changed it
  }
carry:
  if (period == 0) {
    a = 0;
  } else if (a >= period) {
    uint32_t q = a / period;  // below the ticks to the next event
    env.currentTick += q;
    a -= q * period;
  }
  ps.tickAccum = a;
}

}  // namespace

// seqTick has tried tickMidiCarry for a block that plays alone; a song's
// block, and every block behind the first slot of a call with real work,
// comes here, and tickMidiFrom takes the usual cases as well, only with
// more instructions.
void tickMidi(MidiEnv &env, const SystemTable *ports, const SizedRef &data) {
  tickMidiFrom(env, ports, extentOf(data), env.player.tickAccum + tickIntervalX128);
}

}  // namespace kv

using namespace kv;

extern "C" {

KELVORA_API int32_t midiSelect(const MidiSystem *system, uint32_t slot, uint32_t index) {
  SlotCall s(system, slot);  // its overrun lines, once at its end
  if (s.env == nullptr) return -1;
  MidiEnv &env = *s.env;
  PlayerState &ps = env.player;
  midiSwitch(system, slot, 0);  // a block that plays stops as a stop stops it
  env.flags &= ~(MIDI_PLAYING | MIDI_END);
  env.selectedMidi = -1;

  DataExtent data = slotExtent(system, slot);
  uint32_t highest;
  // A null midiChunk fails the read: no extent holds it.
  if ((env.flags & LOADED) == 0 || !readU32(data, ps.midiChunk, 12, highest) || index > highest)
    return -1;
  BlockView block = viewBlock(data, ps.midiChunk, index);
  if (block.header == nullptr) {
    consolePrintf("midiSelect block %d outside data\n", static_cast<int32_t>(index));
    return -1;
  }

  ps.comprTable = block.comprTable;
  // Every entry free: id and remaining 255, the two bytes in one store.
  static_assert(offsetof(LoopEntry, remaining) == 1 && alignof(LoopEntry) >= 2);
  for (LoopEntry &e : ps.loops) memset(__builtin_assume_aligned(&e, 2), 0xFF, 2);
  ps.trackStart = block.stream;
  ps.usecPerBeat = 500000;
  ps.tempoScale = 256;
  ps.division = block.division;
  rewindMidi(env, data);
  env.selectedMidi = static_cast<int32_t>(index);
  return 0;
}

KELVORA_API int32_t midiSwitch(const MidiSystem *system, uint32_t slot, int32_t mode) {
  SlotCall s(system, slot);  // its overrun lines, once at its end
  if (s.env == nullptr) return -1;
  MidiEnv &env = *s.env;
  if (mode == 0) {
    // Position, tick and carried time stay: a later start resumes here.
    if (env.flags & MIDI_PLAYING) {
      releaseUsedChannels(env, portList(system));
      env.flags &= ~MIDI_PLAYING;
    }
    return 0;
  }
  if (mode == 1) {
    if ((env.flags & (LOADED | MIDI_END)) != LOADED || env.selectedMidi == -1) return -1;
    resendChannelState(env, portList(system));
    env.flags |= MIDI_PLAYING;
    return 0;
  }
  return 0;
}

// Interprets without output up to the target tick; events at the target are
// left for the next MIDI tick. A block that plays and whose stream ends or
// fails on the way is stopped as the MIDI tick stops it, so nothing is left
// sounding and nothing behind its end is read.
KELVORA_API int32_t midiLocate(const MidiSystem *system, uint32_t slot, uint32_t target) {
  SlotCall s(system, slot);  // its overrun lines, once at its end
  if (s.env == nullptr) return -1;
  MidiEnv &env = *s.env;
  PlayerState &ps = env.player;
  if (env.selectedMidi == -1) return -1;  // no block: no position to move
  DataExtent data = slotExtent(system, slot);
  if (target < env.currentTick) rewindMidi(env, data);
  // The clock only moves forward here, to an event's tick below target or
  // to target itself (with no port list the scan follows no loop end).
  while (env.currentTick < target) {
    if (env.flags & MIDI_END) return -1;
    if (ps.nextEventTick >= target) break;
    env.currentTick = ps.nextEventTick;
    if (playEnv(env, nullptr, data) == 0) {
      if (env.flags & MIDI_PLAYING) stopAtEnd(env, portList(system));
      return -1;  // short of target
    }
  }
  env.currentTick = target;
  return 0;
}

}  // extern "C"
