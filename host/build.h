// Turns Standard MIDI Files into MIDI blocks, and MIDI blocks plus songs into
// one sequence-data image (through writeSequenceData, the one writer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/seqdata.h"
#include "host/smf.h"

namespace kelvora::host {

struct BuildOptions {
  bool keepMeta = false;  // keep meta events other than tempo, and 0xF7 escapes
  uint8_t loopCount = 0;  // repeat count of every loop end, 0 = endless, at most 127
  bool compress = false;  // build a compression table for the most frequent note-ons
};

struct BuiltBlock {
  BlockSpec spec;
  std::vector<std::string> notes;  // warnings for the author, one line each, no newline
  bool compressed = false;         // the table was used (it is left out when it does not pay)
};

// Encodes one file's merged tracks as one MIDI block. name prefixes the notes.
BuiltBlock buildBlock(const Smf &smf, const BuildOptions &options, const std::string &name);

struct BuildResult {
  DataImage image;
  std::vector<std::string> notes;
};

// Reads every input (one MIDI block each, in order) and the song script, if
// any, and lays out the image. Throws SmfError or SongScriptError with the
// one-line message; nothing is written anywhere.
BuildResult buildSequenceFiles(const std::vector<std::string> &inputs,
                               const std::string &songScript, const BuildOptions &options);

// Variable-length numbers the way the event stream holds them.
inline constexpr uint8_t kZeroDeltaMarker = 0x80;

// Loop controllers: 99 chooses loop start (0) or end (1), 6 carries the id,
// 38 the repeat count. Controller 111 in a file marks a loop start.
inline constexpr uint8_t kCtlLoopSelect = 99;
inline constexpr uint8_t kCtlLoopId = 6;
inline constexpr uint8_t kCtlLoopCount = 38;
inline constexpr uint8_t kCtlLoopStartInFile = 111;
// Written after loop sequences in blocks that use controllers 6 or 38 for
// their own purposes, so that those are not taken as loop markers.
inline constexpr uint8_t kLoopSelectNeutral = 127;
// At most this many loops may be open at once: the player keeps 8 entries.
inline constexpr int kMaxLoopDepth = 8;

}  // namespace kelvora::host
