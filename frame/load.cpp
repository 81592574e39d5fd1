// Sequence data: the chunk checks and attaching a slot's data.
//
// Chunks are found only through the offsets in the data. Every header and
// table that seqLoad relies on must lie wholly inside the data's extent (the
// size word of its SizedRef); data that points outside itself is refused.
#include "frame/bytes.h"
#include "frame/env.h"
#include "frame/format.h"
#include "platform/console.h"

namespace kv {

namespace {

// A byte of a header word as the trace shows it. A control byte (a zero
// byte, a newline) would cut the line short or split it in two, so it shows
// as '?'; every other byte shows as read.
char shown(uint8_t b) { return b < 0x20 || b == 0x7F ? '?' : static_cast<char>(b); }

// Prints the chunk trace line "[TAG!] [NAME]" for the two header words (as
// read, little-endian), then 1 when they spell the expected tag and name.
// Used by findChunk alone, which the compiler may then build it into.
int checkChunkTag(uint32_t tag, uint32_t name, const char *expectedTag, const char *expectedName) {
  // The words are spelled from their most significant byte down, as the
  // data stores them: "[TAG!] [NAME]".
  char text[14];
  char *t = text;
  bool match = true;
  for (int k = 0; k < 2; ++k) {
    uint32_t word = k == 0 ? tag : name;
    const char *expected = k == 0 ? expectedTag : expectedName;
    *t++ = '[';
    for (int i = 0; i < 4; ++i, word <<= 8) {
      auto b = static_cast<uint8_t>(word >> 24);
      match &= b == static_cast<uint8_t>(expected[i]);
      *t++ = shown(b);
    }
    *t++ = ']';
    *t++ = ' ';
  }
  t[-1] = '\0';
  consolePrintf("%s\n", text);
  return match ? 1 : 0;
}

// Checks the chunk header at data + offset, printing the trace line; null
// when the header lies outside the data or does not match. The chunk's first
// need bytes must lie inside the data too; need 0 stands for a Midi or Song
// chunk, whose 16 bytes end in the highest index h, followed by 4 x (h + 1)
// offsets. A header outside the data prints "seqLoad <name> chunk outside
// data" instead of the trace, a table outside it "seqLoad <name> table
// outside data" after the trace.
const uint8_t *findChunk(const DataExtent &data, uint32_t offset, const char *name, uint32_t need) {
  const uint8_t *chunk = data.at(data.begin, offset, chunkHeaderBytes);
  const char *what = "chunk";  // the two lines share one format
  if (chunk != nullptr) {
    if (!checkChunkTag(loadU32(chunk), loadU32(chunk + 4), chunkTag, name)) return nullptr;
    const bool indexed = need == 0;
    if (indexed) need = indexTableField;
    // The bytes from the chunk to the end: a data's extent is at most
    // 0xFFFFFFFF bytes (its size word). In 32 bits, 16 + 4 (h + 1) <= left
    // holds exactly when h < (left - 16) / 4.
    auto left = static_cast<uint32_t>(data.end - chunk);
    if (left >= need) {
      if (!indexed ||
          loadU32(chunk + indexHighestField) < (left - indexTableField) / indexEntryBytes)
        return chunk;
      what = "table";
    }
  }
  consolePrintf("seqLoad %s %s outside data\n", name, what);
  return nullptr;
}

}  // namespace

}  // namespace kv

using namespace kv;

extern "C" KELVORA_API int32_t seqLoad(const MidiSystem *system, uint32_t slot) {
  Slot s = lookupEnv(system, slot);
  if (!s) return -1;
  MidiEnv &env = *s.env;
  PlayerState &ps = *s.ps;
  env.selectedSong = -1;
  env.selectedMidi = -1;
  env.currentTick = 0;
  env.flags = 0;
  ps.sequChunk = ps.midiChunk = ps.songChunk = nullptr;
  ps.usedChMask = 0;
  for (uint8_t &scale : ps.chVolumeScale) scale = 128;
  ps.masterVolume = 128;

  DataExtent data = slotExtent(system, slot);
  if (data.begin == nullptr) return -1;

  const uint8_t *vers = findChunk(data, 0, versName, versBytes);
  if (vers == nullptr) return -1;
  const uint8_t *sequ = findChunk(data, loadU32(vers + versSequField), sequName, sequBytes);
  if (sequ == nullptr) return -1;

  const uint8_t *song = nullptr;
  uint32_t songOffset = loadU32(sequ + sequSongField);
  if (songOffset != noChunk) {
    song = findChunk(data, songOffset, songName, 0);
  }

  uint32_t midiOffset = loadU32(sequ + sequMidiField);
  if (midiOffset == noChunk) return -1;
  const uint8_t *midi = findChunk(data, midiOffset, midiName, 0);
  if (midi == nullptr) return -1;

  ps.sequChunk = sequ;
  ps.midiChunk = midi;
  ps.songChunk = song;
  env.flags = LOADED;
  return 0;
}
