// Song locate: the scan for the n-th play command, carried out at once or,
// while the song plays, deferred until its current block stops.
#include "frame/env.h"
#include "midi/midi.h"
#include "platform/console.h"
#include "song/internal.h"

namespace kv {

namespace {

// A failed scan leaves the song ended, with no locate pending.
int32_t failSearch(MidiEnv &env) {
  endSong(env);
  env.player.locateFlags = 0;
  return 0;
}

}  // namespace

// Repeats are stepped over, never followed, so a block in a repeated stretch
// counts once. The scan moves forward only and stops at the end of the data.
int32_t searchPlay(const MidiSystem *system, uint32_t slot, MidiEnv &env, uint32_t target,
                   bool replay) {
  PlayerState &ps = env.player;
  const DataExtent data = slotExtent(system, slot);
  resetSong(env);
  const uint8_t *previous = ps.songPos;
  ps.locateFlags = LOCATE_REPEAT_SKIP;
  for (;;) {
    const uint8_t *command = takeCommand(ps, data, StreamReader::locate);
    if (command == nullptr) return failSearch(env);
    uint8_t op = command[1];
    uint8_t value = command[2];
    if (op == repeat) {
      if (takeRepeatRecord(ps, data, StreamReader::locate) == nullptr) return failSearch(env);
    } else if (op == playMidi) {
      if (target-- == 0) {  // target play commands passed: this is the block
        ps.songPos = replay ? previous : command;
        return 1;
      }
      previous = ps.songPos;
    } else if (op == control && value == songEnd) {
      return failSearch(env);
    }
  }
}

}  // namespace kv

using namespace kv;

extern "C" KELVORA_API int32_t songLocate(const MidiSystem *system, uint32_t slot, uint32_t target,
                                          uint32_t options) {
  CallScope call;  // its overrun lines, once at its end
  Slot s = lookupEnv(system, slot);
  if (!s || s.env->selectedSong == -1) return -1;
  MidiEnv &env = *s.env;
  PlayerState &ps = *s.ps;
  bool played = (env.flags & SONG_PLAYING) != 0;
  bool direct = (options & SONG_LOCATE_DIRECT) != 0;
  if (played && (options & SONG_LOCATE_DEFER)) {
    ps.locateFlags = direct ? LOCATE_PENDING : LOCATE_PENDING | LOCATE_REPLAY;
    ps.locateTarget = static_cast<uint8_t>(target & 0xFF);  // only 8 bits are kept
    return 0;
  }
  if (played) {
    midiSwitch(system, slot, 0);
    completeFade(ps);
  }
  if (searchPlay(system, slot, env, target, !direct) == 0) return -1;
  return played ? songSwitch(system, slot, 2) : 0;
}
