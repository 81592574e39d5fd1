// The top of the frame: seqInit, seqTick and the slot scan. It is the only
// file of frame/ that calls into the MIDI and song players; everything else
// of the frame lies below them (they include frame/env.h).
#include "frame/env.h"
#include "midi/midi.h"
#include "song/song.h"

namespace kv {

namespace {

// The rest of a seqTick call from the slot whose block or song needs more
// than the carry: the slot whose pair of references ends at after (the scan
// has stepped past it). The slot count and table are read afresh after every
// slot's tick, as a client callback called inside it may change them.
[[gnu::noinline]] int32_t tickSlotsFrom(const MidiSystem *system, const SizedRef *after) {
  CallScope call;  // the overrun lines of every slot's tick, once at the end
  callEvents.left = callEvents.bound;
  callEvents.busy = 0;
  callEvents.stopped = 0;
  const SystemTable &table = *system->table;
  auto slot = static_cast<uint32_t>(after - table.slotPairs) / 2 - 1;
  do {
    auto *env = static_cast<MidiEnv *>(table.slotPairs[2 * slot + 1].pointer);
    if (env != nullptr && (env->flags & (MIDI_PLAYING | SONG_PLAYING)) != 0) {
      // The MIDI tick with the slot's data (the entry before its MidiEnv),
      // then, reading flags afresh, the song tick.
      if (env->flags & MIDI_PLAYING) tickMidi(*env, &table, table.slotPairs[2 * slot]);
      if (env->flags & SONG_PLAYING) tickSong(system, slot, *env);
      if (shownEventLines != 0) flushEventLines();  // the slot's repeated lines
    }
    ++slot;
    // 2 x slot + 1 stays below 2^31: slot is at most half a positive count.
  } while (static_cast<int32_t>(2 * slot + 1) < table.slotPairCount);
  endTickCall(table);
  return 0;
}

}  // namespace

}  // namespace kv

using namespace kv;

extern "C" {

KELVORA_API int32_t seqInit(const MidiSystem *system, uint32_t intervalUsec) {
  tickIntervalX128 = intervalUsec << 7;  // first, so it holds even when a check fails
  callEvents.bound = boundForInterval(tickIntervalX128);
  callEvents.contenders = 0;  // the bound's shares start afresh
  if (system == nullptr || system->tableCount < 2 || system->table == nullptr) return -1;
  SystemTable &table = *system->table;
  if (table.slotPairCount < 2 || table.slotPairs == nullptr) return -1;

  // 2i + 1 stays below 2^31: i is at most half a positive count.
  for (int32_t i = 0; 2 * i + 1 < table.slotPairCount; ++i) {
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
// Most slots are idle, and most playing blocks only carry time, so seqTick
// itself is a scan that calls nothing: it saves no register and needs no
// frame. The first slot with real work hands the rest of the call to
// tickSlotsFrom. Nothing counts an overrun on the way there (every other
// operation prints its own at its end), so the scan has none to print.
KELVORA_API int32_t seqTick(const MidiSystem *system) {
  if (system == nullptr) return 0;
  const SystemTable *table = system->table;
  // Read between the table's load and its test: on the target the two
  // instructions fill the first test's branch wait and the table's load wait.
  uint32_t interval = tickIntervalX128;
  if (table == nullptr) return 0;
  const SizedRef *pair = table->slotPairs;
  int32_t count = table->slotPairCount;
  if (pair == nullptr) return 0;
  // Slot i exists while 2i + 1 < count, so there are count / 2 of them
  // (none for a count below 2, negative ones included); the scan counts
  // them down, a test against 0.
  int32_t left = count >> 1;
  if (left <= 0) return 0;
  do {
    auto *env = static_cast<MidiEnv *>(pair[1].pointer);
    pair += 2;
    left -= 1;
    if (env == nullptr) continue;
    uint32_t playing = env->flags & (MIDI_PLAYING | SONG_PLAYING);
    // The clock words, which only a playing slot needs: read before the
    // idle test where that fills its waits (see kDelaySlots).
    uint32_t tick = 0, next = 0;
    if constexpr (kDelaySlots) tick = env->currentTick, next = env->player.nextEventTick;
    if (playing == 0) continue;
    if constexpr (!kDelaySlots) tick = env->currentTick, next = env->player.nextEventTick;
    if (tickMidiCarry(*env, playing, interval, tick, next)) continue;
    return tickSlotsFrom(system, pair);
  } while (left > 0);
  return 0;
}

}  // extern "C"
