// The one writer of sequence data. Lays out a complete image (Vers, Sequ,
// Song and Midi chunks with their tables and block headers) from blocks given
// as raw event-stream bytes and songs given as raw command bytes. Tests build
// their fixtures with it and the authoring tools build on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/format.h"

namespace kelvora::host {

struct BlockSpec {
  uint16_t division = 96;
  std::vector<uint8_t> events;  // the event stream, starting with a delta time
  // Compression table entries: status byte, first data byte.
  std::vector<std::pair<uint8_t, uint8_t>> table;
  // Raw header fields for unusual blocks; unset means what the table implies
  // (mode 1 and its byte count when there is a table, else mode 0, size 0).
  std::optional<uint16_t> mode;
  std::optional<uint16_t> tableSize;
  std::optional<uint32_t> streamOffset;  // from the block start; default right behind the table
};

struct SongSpec {
  std::vector<uint8_t> commands;  // 3-byte commands and repeat records
  bool present = true;            // false: the song table says 0xFFFFFFFF
};

struct ImageOptions {
  bool songChunk = true;  // false: the Sequ chunk says there is no Song chunk
};

// Where things landed, in bytes from the start of the image.
struct DataImage {
  std::vector<uint8_t> bytes;
  uint32_t sequOffset = 0;
  uint32_t songOffset = kv::noChunk;
  uint32_t midiOffset = 0;
  std::vector<uint32_t> blockOffsets;  // from the image start
  std::vector<uint32_t>
      streamOffsets;                 // first event-stream byte of each block, from the image start
  std::vector<uint32_t> songStarts;  // first command of each present song, from the image start
};

DataImage writeSequenceData(const std::vector<BlockSpec> &blocks,
                            const std::vector<SongSpec> &songs = {}, ImageOptions options = {});

// The writers' numbers: a variable-length quantity (7 bits a byte, most
// significant first, at most 5 bytes) written at `at`, returning the byte
// after it, or appended; a big-endian word of `bytes` bytes appended.
uint8_t *putVarLen(uint8_t *at, uint32_t value);
void appendVarLen(std::vector<uint8_t> &out, uint32_t value);
void appendBe(std::vector<uint8_t> &out, uint32_t value, int bytes);

}  // namespace kelvora::host
