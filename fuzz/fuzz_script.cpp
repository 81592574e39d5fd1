// The song-script assembler on any text. A refusal is one line
// "fuzz.song:LINE:COLUMN: ..."; a script that assembles gives songs the song
// player runs without a single complaint about their form: every locate
// target up to the last play command is found, the one after it is not, and
// playing each song through seqTick never reports a bad command or record.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/format.h"
#include "fuzz/support.h"
#include "host/formats/seqdata.h"
#include "host/formats/songscript.h"

using namespace kelvora;
using namespace kelvora::host;

namespace {

[[noreturn]] void broken(const std::string &what) {
  std::fprintf(stderr, "\nfuzz script: %s\n", what.c_str());
  std::abort();
}

// A block that sounds one note for a few MIDI ticks and ends.
BlockSpec shortBlock() {
  return {96, {0x00, 0x90, 0x3C, 0x64, 0x04, 0x80, 0x3C, 0x00, 0xFF, 0x2F, 0x00}, {}, {}, {}, {}};
}

// Walks the assembled bytes as the player reads them; the number of play
// commands before the first end command, or aborts when the layout is off.
uint32_t checkLayout(const std::vector<uint8_t> &song) {
  if (song.size() % kv::commandBytes != 0) broken("song is not a whole number of 3-byte commands");
  uint32_t plays = 0;
  bool ended = false;
  for (size_t at = 0; at < song.size(); at += kv::commandBytes) {
    if (song[at] != kv::commandMark) broken("command does not begin with A0");
    uint8_t op = song[at + 1];
    if (op == kv::playMidi && !ended) ++plays;  // the locate scan stops at the first end command
    if (op == kv::control && song[at + 2] == kv::songEnd) ended = true;
    if (op == kv::repeat) {
      at += kv::commandBytes;
      if (at + kv::repeatRecordBytes > song.size() || song[at] != kv::repeatRecordMark)
        broken("repeat without its record");
      uint32_t target =
          (uint32_t{song[at + kv::repeatTargetField]} << 8) | song[at + kv::repeatTargetField + 1];
      if (target % kv::commandBytes != 0 || target >= song.size() ||
          song[target] != kv::commandMark)
        broken("repeat target is not a command of the song");
    }
  }
  if (!ended || song.size() < kv::commandBytes || song[song.size() - 2] != kv::control ||
      song.back() != kv::songEnd)
    broken("song does not end with its end command");
  return plays;
}

bool complaint(const std::string &line) {
  // What the player says about the form of a song (not about its length).
  for (const char *p : {"playSong unknown", "playSong loop ofst", "songRepeat Status", "searchPlay",
                        "outside data"})
    if (line.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;  // a script of a few hundred lines says it all
  const std::string text(reinterpret_cast<const char *>(data), size);
  AssembledSongs songs;
  try {
    songs = assembleSongScript(text, "fuzz.song");
  } catch (const SongScriptError &e) {
    std::string m = e.what();
    if (m.rfind("fuzz.song:", 0) != 0) broken("refusal does not name the file: " + m);
    if (m.find('\n') != std::string::npos) broken("refusal is not one line: " + m);
    unsigned line = 0, column = 0;
    if (std::sscanf(m.c_str() + 10, "%u:%u: ", &line, &column) != 2 || line == 0 || column == 0)
      broken("refusal does not say line and column: " + m);
    return 0;
  }
  if (songs.commands.size() != songs.present.size() || songs.commands.size() > 256)
    broken("song table out of shape");

  size_t blocks = 1;
  for (const SongPlay &p : songs.plays) blocks = std::max<size_t>(blocks, p.block + 1u);
  try {
    checkSongBlocks(songs, blocks, "fuzz.song");
  } catch (const SongScriptError &e) {
    broken(std::string("plays name blocks beyond the highest: ") + e.what());
  }

  std::vector<BlockSpec> specs(blocks, shortBlock());
  std::vector<SongSpec> songSpecs;
  std::vector<uint32_t> plays;
  for (size_t i = 0; i < songs.commands.size(); ++i) {
    songSpecs.push_back({songs.commands[i], songs.present[i]});
    plays.push_back(songs.present[i] ? checkLayout(songs.commands[i]) : 0);
  }
  std::vector<uint8_t> image = writeSequenceData(specs, songSpecs).bytes;

  fuzz::Client c({image}, 0, {8 + 3 * 1024}, 0);
  c.keepLines = true;
  MidiSystem *sys = c.system();
  if (fuzz::guarded(c, "seqInit", [&] { return seqInit(sys, 20000); }) != 0)
    broken("seqInit refused");
  c.initialised = true;
  for (uint32_t s = 0; s < songs.commands.size() && s < 16; ++s) {
    if (!songs.present[s]) {
      if (songSelect(sys, 0, s) != -1) broken("absent song selected");
      continue;
    }
    if (fuzz::guarded(c, "songSelect", [&] { return songSelect(sys, 0, s); }) != 0)
      broken("assembled song does not select");
    c.songSelectedOnce[0] = true;
    for (uint32_t t = 0; t <= plays[s] && t < 64; ++t) {
      int32_t r =
          fuzz::guarded(c, "songLocate", [&] { return songLocate(sys, 0, t, SONG_LOCATE_DIRECT); });
      if (r != (t < plays[s] ? 0 : -1)) broken("locate target " + std::to_string(t) + " wrong");
    }
    fuzz::guarded(c, "songSwitch", [&] { return songSwitch(sys, 0, 0); });
    fuzz::guarded(c, "songSwitch", [&] { return songSwitch(sys, 0, 2); });
    for (int k = 0; k < 300 && (c.env(0).flags & SONG_PLAYING); ++k) {
      fuzz::guarded(c, "seqTick", [&] { return seqTick(sys); });
      c.drain();
    }
  }
  for (const std::string &l : c.lines)
    if (complaint(l)) broken("the player complains about an assembled song: " + l);
  return 0;
}
