// Reads the tables of a sequence-data image for people to look at. Goes
// through the library for the load (its checks and chunk trace), then reads
// the Midi and Song tables with every offset checked against the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/files.h"  // readFile, for the commands that inspect a file

namespace kelvora::host {

struct BlockInfo {
  uint32_t index = 0;
  uint32_t offset = 0;        // from the image start
  uint32_t streamOffset = 0;  // from the image start
  uint16_t division = 0;
  uint16_t comprMode = 0;
  std::vector<std::pair<uint8_t, uint8_t>> comprTable;  // empty when the table does not count
  std::string error;                                    // set when the block cannot be selected
};

struct SongInfo {
  uint32_t index = 0;
  bool present = false;
  uint32_t offset = 0;  // first command, from the image start
};

struct SequenceInfo {
  bool loaded = false;
  std::vector<std::string> trace;  // the library's console lines during the load
  std::vector<BlockInfo> blocks;
  std::vector<SongInfo> songs;
  bool hasSongChunk = false;
};

// Loads the image through the library's seqLoad and reads its tables.
SequenceInfo inspectSequenceData(const std::vector<uint8_t> &image);

struct SequenceFile {
  std::vector<uint8_t> image;
  SequenceInfo info;
};

// Reads a file ("-": standard input) that must be sequence data and inspects
// it. Throws std::runtime_error with one line naming the file: what it is
// instead when its first bytes say so (a Standard MIDI File, a WAV file),
// else the loader's reason.
SequenceFile readSequenceFile(const std::string &path);
// The same checks on bytes already read (path names them in messages).
SequenceFile checkSequenceFile(const std::string &path, std::vector<uint8_t> image);

}  // namespace kelvora::host
