// A slot with one song (raw command bytes) and MIDI blocks, for the song
// player's tests, and a recorder for repeatCallback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/harness.h"

namespace kelvora::test {

// A command or repeat record: the three bytes as they stand in the song.
using Cmd = std::vector<uint8_t>;
inline std::vector<uint8_t> song(std::initializer_list<Cmd> commands) {
  std::vector<uint8_t> out;
  for (const Cmd &c : commands)
    for (uint8_t b : c) out.push_back(b);
  return out;
}

class SongRig {
 public:
  explicit SongRig(const std::vector<uint8_t> &commands,
                   const std::vector<host::BlockSpec> &blocks = {endOnlyBlock()}, int ports = 1,
                   uint32_t intervalUsec = 1000)
      : image_(host::writeSequenceData(blocks, {{commands, true}})), h_({image_.bytes}, ports) {
    h_.init(intervalUsec);
    h_.clearLines();
  }

  Harness &h() { return h_; }
  MidiSystem *sys() { return h_.system(); }
  MidiEnv &env() { return h_.env(); }
  PlayerState &ps() { return h_.ps(); }
  uint32_t flags() { return h_.env().flags & (SONG_PLAYING | SONG_MIDI | SONG_END); }

  // The first command of the song in the slot's data.
  const uint8_t *start() { return h_.data() + image_.songStarts[0]; }
  // songPos counted from the song's first command.
  long pos() { return h_.ps().songPos - start(); }

  int32_t select() { return songSelect(sys(), 0, 0); }
  int32_t play() { return songSwitch(sys(), 0, 2); }
  int32_t stop() { return songSwitch(sys(), 0, 0); }
  int32_t pause() { return songSwitch(sys(), 0, 1); }
  int32_t locate(uint32_t target, uint32_t options) {
    return songLocate(sys(), 0, target, options);
  }

  // Makes the slot's data end songOffset bytes into the song, as if the
  // client's SizedRef said so.
  void cutDataAt(uint32_t songOffset) {
    h_.table().slotPairs[0].size = image_.songStarts[0] + songOffset;
  }

  std::string lines() const { return h_.allLines(); }

 private:
  host::DataImage image_;
  Harness h_;
};

// Every repeatCallback call, and the answers to give (1 once they run out).
struct RepeatRecorder {
  std::vector<RepeatInfo> calls;
  std::vector<int32_t> answers;
  uint32_t lastUser = 0;
};

// Installs the recorder as the slot's repeatCallback. The user word is only
// 32 bits, so the recorder is a static rather than passed through it.
inline RepeatRecorder &installRecorder(MidiEnv &env, std::vector<int32_t> answers = {}) {
  static RepeatRecorder recorder;
  recorder = RepeatRecorder{{}, std::move(answers)};
  env.repeatCallback = [](const RepeatInfo *info, uint32_t user) -> int32_t {
    recorder.calls.push_back(*info);
    recorder.lastUser = user;
    size_t n = recorder.calls.size();
    return n <= recorder.answers.size() ? recorder.answers[n - 1] : 1;
  };
  env.repeatUser = 0x5eed;
  return recorder;
}

}  // namespace kelvora::test
