/*
 * Builds a sequence data image front to back in one growing byte vector. Offsets that are not
 * known when their field is written get a placeholder, and set32 fills them in once the target's
 * place is known. writeSequenceData lays down Vers and Sequ, then the Song chunk if wanted, then
 * the Midi chunk, and each chunk writer enters its own start in Sequ through beginIndexedChunk.
 * Table entries count from their chunk's start, while the offsets reported in DataImage count from
 * the image's start.
 */
#include "host/formats/seqdata.h"

#include <stdexcept>

#include "frame/format.h"

namespace kelvora::host {

namespace {

void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites four bytes that must already exist; it does not grow the vector.
void set32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Tag and name words are read little-endian and spell their text from the
// most significant byte down, so the file holds each text reversed.
void putHeader(std::vector<uint8_t> &out, const char *name) {
  for (const char *text : {kv::chunkTag, name})
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(text[i]));
}

void align4(std::vector<uint8_t> &out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// The limit stays below 0xFFFFFFFF, so a real offset is never mistaken for the mark of an absent
// chunk or song.
uint32_t offset32(size_t v) {
  if (v > 0xFFFFFFF0u) throw std::length_error("sequence data larger than 4 GiB");
  return static_cast<uint32_t>(v);
}

}  // namespace

// Splits off 7 bits at a time from the low end, then writes the groups in reverse with bit 7 set
// on all but the last. 200 splits into 0x48 and 0x01 and is written 81 48. Zero still gives one
// byte, and the caller must have room for five.
uint8_t *putVarLen(uint8_t *at, uint32_t value) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) *at++ = static_cast<uint8_t>(groups[--n] | 0x80);
  *at++ = groups[0];
  return at;
}

void appendVarLen(std::vector<uint8_t> &out, uint32_t value) {
  uint8_t bytes[5];
  // putVarLen fills the buffer while the arguments are evaluated, before insert reads it, and its
  // return value marks the end.
  out.insert(out.end(), bytes, putVarLen(bytes, value));
}

void appendBe(std::vector<uint8_t> &out, uint32_t value, int bytes) {
  // Bytes above the requested width are dropped; 500000 in three bytes is 07 A1 20.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

namespace {

// The head of a Song or Midi chunk at the end of the image: its offset in
// the Sequ field, the header, the highest index and an offset table of
// `count` entries filled with `empty`. Returns where the table begins.
size_t beginIndexedChunk(std::vector<uint8_t> &out, size_t field, const char *tag, size_t count,
                         uint32_t empty) {
  set32(out, field, offset32(out.size()));
  putHeader(out, tag);
  put32(out, 0);
  // The field holds the last index, not the count, so `count` must be at least 1. Both paths here
  // refuse an empty list first.
  put32(out, offset32(count - 1));
  size_t table = out.size();
  for (size_t i = 0; i < count; ++i) put32(out, empty);
  return table;
}

void writeSongChunk(DataImage &image, size_t songField, const std::vector<SongSpec> &songs) {
  if (songs.empty()) throw std::invalid_argument("a Song chunk needs at least one song");
  std::vector<uint8_t> &out = image.bytes;
  size_t chunk = out.size();
  image.songOffset = offset32(chunk);
  size_t table = beginIndexedChunk(out, songField, kv::songName, songs.size(), kv::noChunk);
  for (size_t i = 0; i < songs.size(); ++i) {
    // The entry keeps the absent mark from the fill, and songStarts gets nothing. With songs
    // present, absent, present it holds two offsets, the second for song 2.
    if (!songs[i].present) continue;
    set32(out, table + kv::indexEntryBytes * i, offset32(out.size() - chunk));
    image.songStarts.push_back(offset32(out.size()));
    out.insert(out.end(), songs[i].commands.begin(), songs[i].commands.end());
  }
  align4(out);
}

// One block at the end of the image: header, compression table, padding up
// to its stream offset, then the event stream.
void writeBlock(DataImage &image, const BlockSpec &b) {
  std::vector<uint8_t> &out = image.bytes;
  size_t block = out.size();
  auto tableBytes = static_cast<uint16_t>(kv::comprEntryBytes * b.table.size());
  uint32_t natural = kv::blockHeaderBytes + tableBytes;
  uint32_t stream = b.streamOffset.value_or(natural);
  put32(out, stream);
  put16(out, b.division);
  // The overrides change just the header words; the table bytes written below stay those of
  // b.table, so a header can be made to disagree with its table.
  put16(out, b.mode.value_or(b.table.empty() ? 0 : kv::comprModeTable));
  put16(out, b.tableSize.value_or(tableBytes));
  for (auto [status, data1] : b.table) {
    out.push_back(status);
    out.push_back(data1);
  }
  while (out.size() < block + stream) out.push_back(0);
  // The header takes 10 bytes and each table pair 2, so three pairs end at 16. A stream offset of
  // 20 gets four zero bytes of padding; one of 12 is refused here.
  if (out.size() > block + stream)
    throw std::invalid_argument("block stream offset falls inside its header");
  image.streamOffsets.push_back(offset32(out.size()));
  out.insert(out.end(), b.events.begin(), b.events.end());
}

void writeMidiChunk(DataImage &image, size_t midiField, const std::vector<BlockSpec> &blocks) {
  std::vector<uint8_t> &out = image.bytes;
  size_t chunk = out.size();
  image.midiOffset = offset32(chunk);
  size_t table = beginIndexedChunk(out, midiField, kv::midiName, blocks.size(), 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Aligns the block's header to 4 bytes from the image start; its event stream may still begin
    // at an odd offset.
    align4(out);
    image.blockOffsets.push_back(offset32(out.size()));
    set32(out, table + kv::indexEntryBytes * i, offset32(out.size() - chunk));
    writeBlock(image, blocks[i]);
  }
  align4(out);
}

}  // namespace

DataImage writeSequenceData(const std::vector<BlockSpec> &blocks,
                            const std::vector<SongSpec> &songs, ImageOptions options) {
  if (blocks.empty()) throw std::invalid_argument("sequence data needs at least one MIDI block");
  DataImage image;
  std::vector<uint8_t> &out = image.bytes;

  putHeader(out, kv::versName);
  put32(out, 0);  // Sequ offset, set below
  align4(out);
  image.sequOffset = offset32(out.size());
  set32(out, kv::versSequField, image.sequOffset);

  putHeader(out, kv::sequName);
  // Zero-fills the rest of the Sequ chunk, so its offset fields exist before set32 writes to them.
  out.resize(image.sequOffset + kv::sequBytes, 0);
  size_t songField = image.sequOffset + kv::sequSongField;
  // Stands if no Song chunk follows; otherwise beginIndexedChunk overwrites it.
  set32(out, songField, kv::noChunk);
  size_t midiField = image.sequOffset + kv::sequMidiField;

  // With songChunk set, an empty song list throws, so a caller without songs must turn the option
  // off.
  if (options.songChunk) writeSongChunk(image, songField, songs);
  writeMidiChunk(image, midiField, blocks);
  return image;
}

}  // namespace kelvora::host
