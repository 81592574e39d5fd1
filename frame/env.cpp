// Environment: slot lookup, the tick period, initialisation and the tick.
#include "frame/env.h"

#include "midi/midi.h"
#include "song/song.h"

namespace kv {

uint32_t tickIntervalX128 = 0;
RepeatInfo loopInfo = {0, 0, 0, 0};
RepeatInfo songRepeatInfo = {1, 0, 0, 0};

namespace {

// Slot i exists when 2i + 1 < slotPairCount. Worked out in 64 bits so that a
// huge slot index cannot wrap round to an existing one, and a negative count
// (which seqInit refuses) holds no slot.
bool slotExists(const SystemTable &table, uint64_t slot) {
  return table.slotPairs != nullptr && table.slotPairCount > 0 &&
         2 * slot + 1 < static_cast<uint64_t>(table.slotPairCount);
}

}  // namespace

Slot lookupEnv(const MidiSystem *system, uint32_t slot) {
  if (system == nullptr || system->table == nullptr || !slotExists(*system->table, slot)) return {};
  auto *env =
      static_cast<MidiEnv *>(system->table->slotPairs[2 * static_cast<size_t>(slot) + 1].pointer);
  if (env == nullptr) return {};
  return {env, &env->player};
}

DataExtent slotExtent(const MidiSystem *system, uint32_t slot) {
  return extentOf(system->table->slotPairs[2 * static_cast<size_t>(slot)]);
}

void updateTickPeriod(PlayerState &ps) {
  if (ps.division == 0 || ps.tempoScale == 0) {
    ps.tickPeriod = 0;
    return;
  }
  uint32_t t = (ps.usecPerBeat << 7) / ps.division;
  ps.tickPeriod = (t << 8) / ps.tempoScale;
}

}  // namespace kv

using namespace kv;

extern "C" {

KELVORA_API int32_t seqInit(const MidiSystem *system, uint32_t intervalUsec) {
  tickIntervalX128 = intervalUsec << 7;  // first, so it holds even when a check fails
  if (system == nullptr || system->tableCount < 2 || system->table == nullptr) return -1;
  SystemTable &table = *system->table;
  if (table.slotPairCount < 2 || table.slotPairs == nullptr) return -1;

  for (int64_t i = 0; 2 * i + 1 < table.slotPairCount; ++i) {
    auto *env = static_cast<MidiEnv *>(table.slotPairs[2 * i + 1].pointer);
    if (env == nullptr) return -1;
    for (uint16_t &mask : env->chPortMask) mask = 1;
    env->excPortMask = 1;
    env->chMsgCallback = nullptr;
    env->metaCallback = nullptr;
    env->excCallback = nullptr;
    env->repeatCallback = nullptr;
    seqLoad(system, static_cast<uint32_t>(i));
  }

  if (table.bufferCount == 0 || table.buffers == nullptr) return -1;
  for (int32_t p = 0; p < table.bufferCount; ++p) {
    auto *buffer = static_cast<OutputBuffer *>(table.buffers[p].pointer);
    if (buffer == nullptr) return -1;
    buffer->used = 0;
  }
  return 0;
}

// Uses the tables as seqInit accepted them; a slot whose MidiEnv has since
// been taken away is passed over rather than followed.
//
// Most slots are idle, so the scan over them is kept to a load and one test
// of both flags. The slot count and table are read afresh after every tick,
// as a client callback called inside it may change them; nothing else can
// while the scan runs.
KELVORA_API int32_t seqTick(const MidiSystem *system) {
  if (system == nullptr || system->table == nullptr || system->table->slotPairs == nullptr)
    return 0;
  const SystemTable &table = *system->table;
  // Slot i exists while 2i + 1 < slotPairCount: the MidiEnv references are
  // the odd entries below the last even count.
  auto envsEnd = [&table] {
    return table.slotPairs + (table.slotPairCount > 0 ? table.slotPairCount & ~1 : 0);
  };
  const SizedRef *end = envsEnd();
  for (const SizedRef *pair = table.slotPairs + 1; pair < end; pair += 2) {
    auto *env = static_cast<MidiEnv *>(pair->pointer);
    if (env == nullptr || (env->flags & (MIDI_PLAYING | SONG_PLAYING)) == 0) continue;
    // A block alone (no song: so MIDI_PLAYING is the bit set) whose call
    // only carries time, or reaches one tick with nothing due, runs no code
    // outside the scan, so nothing is read again.
    if ((env->flags & SONG_PLAYING) == 0 && tickMidiCarry(*env)) continue;
    size_t slot = static_cast<size_t>(pair - table.slotPairs) / 2;
    // The MIDI tick with the slot's data (the entry before its MidiEnv),
    // then, reading flags afresh, the song tick. Operations these call
    // leave their overrun lines to the end of this call.
    ++callDepth;
    if (env->flags & MIDI_PLAYING) tickMidi(*env, &table, pair[-1]);
    if (env->flags & SONG_PLAYING) tickSong(system, static_cast<uint32_t>(slot), *env);
    --callDepth;
    pair = table.slotPairs + 2 * slot + 1;
    end = envsEnd();
  }
  if (overrunPorts != 0) flushOverruns();  // seqTick is never called from inside the library
  return 0;
}

}  // extern "C"
