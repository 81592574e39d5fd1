// Song locate: the song moved to its n-th play command, at once or, while the
// song plays, deferred until its current block stops. The scan for it is the
// song walk's (song/interpreter.cpp).
#include "frame/env.h"
#include "midi/midi.h"
#include "song/internal.h"

using namespace kv;

extern "C" KELVORA_API int32_t songLocate(const MidiSystem *system, uint32_t slot, uint32_t target,
                                          uint32_t options) {
  CallScope call;  // its overrun lines, once at its end
  Slot s = lookupEnv(system, slot);
  if (!s || s.env->selectedSong == -1) return -1;
  MidiEnv &env = *s.env;
  PlayerState &ps = *s.ps;
  bool played = (env.flags & SONG_PLAYING) != 0;
  // Non-zero for the replay variant: the direct option's bit, inverted, is
  // the replay bit of locateFlags.
  static_assert(SONG_LOCATE_DIRECT == LOCATE_REPLAY, "one bit, two senses");
  const uint32_t replay = ~options & SONG_LOCATE_DIRECT;
  if (played && (options & SONG_LOCATE_DEFER)) {
    ps.locateFlags = static_cast<uint8_t>(LOCATE_PENDING | replay);
    ps.locateTarget = static_cast<uint8_t>(target & 0xFF);  // only 8 bits are kept
    return 0;
  }
  if (played) {
    midiSwitch(system, slot, 0);
    completeFade(ps);
  }
  if (searchPlay(system, slot, env, target, replay) == 0) return -1;
  return played ? songSwitch(system, slot, 2) : 0;
}
