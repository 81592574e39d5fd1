// Turns Standard MIDI Files into MIDI blocks, and MIDI blocks plus songs into
// one sequence-data image (through writeSequenceData, the one writer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/formats/seqdata.h"
#include "host/formats/smf.h"

namespace kelvora::host {

// Where a file's loop points come from: loopStart/loopEnd marker texts
// (any letter case), controller 111 as a loop start (looping at the end),
// or controllers 116/117 and 118/119 (loop start with its count, loop end).
// Auto takes the one the file holds, markers first when it holds several.
enum class LoopStyle : uint8_t { Auto, Markers, Cc111, Cc116 };

// What becomes of the file's own NRPN selects with MSB 0 or 1 (controller
// 99 with value 0 or 1), which the player would take for loop markers.
enum class NrpnPolicy : uint8_t {
  Keep,  // keep them and everything after them; a neutral select on a spare channel follows each
  Drop,  // leave out the select and the parameter changes that follow it on its channel
};

struct BuildOptions {
  bool keepMeta = false;  // keep meta events other than tempo, and 0xF7 escapes
  uint8_t loopCount = 0;  // repeat count of marker and controller-111 loops, 0 = endless, <= 127
  bool compress = false;  // build a compression table for the most frequent note-ons
  LoopStyle loopStyle = LoopStyle::Auto;
  NrpnPolicy nrpn = NrpnPolicy::Keep;
};

struct BuiltBlock {
  BlockSpec spec;
  std::vector<std::string> notes;  // warnings for the author, one line each, no newline
  bool compressed = false;         // the table was used (it is left out when it does not pay)
  std::string loops;               // the loop convention used: "none", "markers", "cc111", "cc116"
  bool tempoAtStart = false;       // the stream sets its own tempo at tick 0
};

// Encodes one file's merged tracks as one MIDI block. name prefixes the notes.
BuiltBlock buildBlock(const Smf &smf, const BuildOptions &options, const std::string &name);
// The same, letting go of the file's events as soon as they are no longer needed.
BuiltBlock buildBlock(Smf &&smf, const BuildOptions &options, const std::string &name);

struct BuildResult {
  DataImage image;
  std::vector<std::string> notes;
  std::vector<std::string> verbose;  // per input: its format, its blocks and their loops
  size_t blocks = 0;                 // MIDI blocks built, one per sequence of each input
};

// Reads every input (one MIDI block per sequence, in order; see host/formats/input.h) and the song
// script, if any, and lays out the image. Throws InputError or SongScriptError with the one-line
// message; nothing is written anywhere.
BuildResult buildSequenceFiles(const std::vector<std::string> &inputs,
                               const std::string &songScript, const BuildOptions &options);
// The same for one input already read (standard input, say), with no song
// script; name stands for it in the messages.
BuildResult buildSequenceBytes(const std::vector<uint8_t> &bytes, const std::string &name,
                               const BuildOptions &options);

// Variable-length numbers the way the event stream holds them.
inline constexpr uint8_t kZeroDeltaMarker = 0x80;

// Loop controllers: 99 chooses loop start (0) or end (1), 6 carries the id,
// 38 the repeat count. Controller 111 in a file marks a loop start.
inline constexpr uint8_t kCtlLoopSelect = 99;
inline constexpr uint8_t kCtlLoopId = 6;
inline constexpr uint8_t kCtlLoopCount = 38;
inline constexpr uint8_t kCtlLoopStartInFile = 111;
// Loop controllers of other conventions: 116 loop start (value: the count),
// 117 loop end; 118 and 119 the same for a loop of the whole song.
inline constexpr uint8_t kCtlForLoop = 116;
inline constexpr uint8_t kCtlNextLoop = 117;
inline constexpr uint8_t kCtlSongLoopStart = 118;
inline constexpr uint8_t kCtlSongLoopEnd = 119;
// Controllers that select or change a parameter (NRPN, RPN, data entry).
inline constexpr uint8_t kCtlNrpnLsb = 98;
inline constexpr uint8_t kCtlRpnLsb = 100;
inline constexpr uint8_t kCtlRpnMsb = 101;
inline constexpr uint8_t kCtlDataIncrement = 96;
inline constexpr uint8_t kCtlDataDecrement = 97;
// Written after loop sequences in blocks that use controllers 6 or 38 for
// their own purposes, so that those are not taken as loop markers.
inline constexpr uint8_t kLoopSelectNeutral = 127;
// At most this many loops may be open at once: the player keeps 8 entries.
inline constexpr int kMaxLoopDepth = 8;

}  // namespace kelvora::host
