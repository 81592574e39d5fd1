// The entry table as the kernel's loader reads it: bytes at fixed offsets,
// little-endian, with pointer-sized entry addresses. On the 32-bit target
// this is exactly the 116-byte table; on a 64-bit host the same order with
// 8-byte entries from offset 24.
#include <gtest/gtest.h>

#include <cstring>

#include "kelvora/kelvora.h"

namespace {

constexpr size_t wordSize = sizeof(void *);
// The fields ahead of the entries take 4 + 4 + 2 + 2 + 8 = 20 bytes. Entries of 8 bytes must be
// 8-byte aligned, so a 64-bit host pads that to 24.
constexpr size_t entriesAt = wordSize == 4 ? 20 : 24;

// Accepts a function of any signature, so routines with different parameters can share one integer
// column in the expected rows.
template <typename F>
uintptr_t address(F *f) {
  return reinterpret_cast<uintptr_t>(f);
}

struct TableBytes {
  uint8_t b[sizeof(KelvoraEntryTable)];
  TableBytes() { std::memcpy(b, &kelvoraEntryTable, sizeof b); }
  // Folds n bytes in from the highest address down: bytes 04 01 give 0x01, then 0x0104. n may be
  // at most 8, and at + n must stay inside b, as neither is checked.
  uint64_t le(size_t at, size_t n) const {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | b[at + i];
    return v;
  }
};

}  // namespace

TEST(EntryTableBytes, HeaderAndNameAtTheirOffsets) {
  TableBytes t;
  if constexpr (wordSize == 4) {
    EXPECT_EQ(sizeof t.b, 116u);
  }
  // The extra word is the end word. With 23 entries of 4 bytes this is 20 + 24 * 4 = 116; with
  // 8-byte entries it is 24 + 24 * 8 = 216.
  EXPECT_EQ(sizeof t.b, entriesAt + (KELVORA_ENTRY_COUNT + 1) * wordSize);
  const uint8_t marker[4] = {0x00, 0x00, 0xC0, 0x41};  // 0x41C00000, little-endian
  EXPECT_EQ(std::memcmp(t.b, marker, 4), 0);
  EXPECT_EQ(t.le(4, 4), 0u);
  EXPECT_EQ(t.le(8, 2), 0x0104u);
  EXPECT_EQ(t.le(10, 2), 0u);
  // Seven letters and their terminating zero fill bytes 12 to 19 exactly.
  EXPECT_EQ(std::memcmp(t.b + 12, "kelvora\0", 8), 0);
}

TEST(EntryTableBytes, EntriesInNumberOrderThenTheEndWord) {
  const struct {
    KelvoraEntry entry;
    uintptr_t routine;
  } expected[] = {
      {KV_ENTRY_MODULE_START, address(moduleStart)},
      {KV_ENTRY_EMPTY_1, address(moduleEmpty)},
      {KV_ENTRY_EMPTY_2, address(moduleEmpty)},
      {KV_ENTRY_EMPTY_3, address(moduleEmpty)},
      {KV_ENTRY_SEQ_INIT, address(seqInit)},
      {KV_ENTRY_SEQ_TICK, address(seqTick)},
      {KV_ENTRY_SEQ_LOAD, address(seqLoad)},
      {KV_ENTRY_SONG_SELECT, address(songSelect)},
      {KV_ENTRY_SONG_SWITCH, address(songSwitch)},
      {KV_ENTRY_SONG_SET_MASTER_VOLUME, address(songSetMasterVolume)},
      {KV_ENTRY_SONG_SET_VOLUME, address(songSetVolume)},
      {KV_ENTRY_SONG_SET_TEMPO, address(songSetTempo)},
      {KV_ENTRY_SONG_SET_TEMPO_SCALE, address(songSetTempoScale)},
      {KV_ENTRY_SONG_LOCATE, address(songLocate)},
      {KV_ENTRY_MIDI_SELECT, address(midiSelect)},
      {KV_ENTRY_MIDI_SWITCH, address(midiSwitch)},
      {KV_ENTRY_MIDI_LOCATE, address(midiLocate)},
      {KV_ENTRY_MIDI_SET_VOLUME_SCALE, address(midiSetVolumeScale)},
      {KV_ENTRY_MIDI_SET_CHANNEL_VOLUME, address(midiSetChannelVolume)},
      {KV_ENTRY_MIDI_SET_TEMPO, address(midiSetTempo)},
      {KV_ENTRY_MIDI_GET_TEMPO, address(midiGetTempo)},
      {KV_ENTRY_MIDI_SET_TEMPO_SCALE, address(midiSetTempoScale)},
      {KV_ENTRY_MIDI_GET_TEMPO_SCALE, address(midiGetTempoScale)},
  };
  // An entry number added without a row here stops the build instead of going untested.
  static_assert(sizeof expected / sizeof expected[0] == KELVORA_ENTRY_COUNT);
  TableBytes t;
  for (const auto &e : expected) {
    // The offset comes from the entry's number, not from its row, so reordering the rows changes
    // nothing. On the 32-bit target entry 4 stands at 20 + 4 * 4 = 36.
    size_t at = entriesAt + static_cast<size_t>(e.entry) * wordSize;
    EXPECT_EQ(t.le(at, wordSize), e.routine) << "entry " << e.entry << " at offset " << at;
    // Zero is the value of the end word, so no entry before it may hold zero.
    EXPECT_NE(e.routine, 0u) << "entry " << e.entry;
  }
  EXPECT_EQ(t.le(entriesAt + KELVORA_ENTRY_COUNT * wordSize, wordSize), 0u);
  if constexpr (wordSize == 4) {
    EXPECT_EQ(entriesAt + KELVORA_ENTRY_COUNT * wordSize, 112u);
  }
}
