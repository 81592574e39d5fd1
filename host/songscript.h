// The song script language: a text form of the Song chunk, one command a
// line, with comments, labels and several songs per file (docs/song-script.md).
// The assembler lays the commands out byte for byte as the song player reads
// them: 3-byte commands A0 op value, a repeat followed by its record A1 hi lo.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvora::host {

// what() is "FILE:LINE:COLUMN: message" and says what was expected.
class SongScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SongPlay {
  uint32_t song, line, column;
  uint8_t block;
  uint32_t tempoLine = 0;  // line of this song's last tempo command before the play; 0: none
};

struct AssembledSongs {
  // Indexed by song number; songs not defined in the script are absent.
  std::vector<std::vector<uint8_t>> commands;
  std::vector<bool> present;
  std::vector<SongPlay> plays;  // every play command, for checking the block numbers
};

AssembledSongs assembleSongScript(const std::string &text, const std::string &name);
AssembledSongs assembleSongScriptFile(const std::string &path);

// Checks that every play names one of blockCount blocks; throws SongScriptError.
void checkSongBlocks(const AssembledSongs &songs, size_t blockCount, const std::string &name);

}  // namespace kelvora::host
