// The song transport: selecting a song, stop, pause and play, and the song
// tick that goes on with the song once its block has stopped.
#include "frame/env.h"
#include "midi/midi.h"
#include "platform/console.h"
#include "song/internal.h"
#include "song/song.h"

namespace kv {

namespace {

constexpr uint32_t songBits = SONG_PLAYING | SONG_MIDI | SONG_END;

}  // namespace

void resetSong(MidiEnv &env) {
  env.flags &= ~songBits;
  env.player.songPos = env.player.songStart;
  for (RepeatEntry &e : env.player.repeats) e.position = nullptr;
}

void tickSong(const MidiSystem *system, uint32_t slot, MidiEnv &env) {
  PlayerState &ps = env.player;
  stepFade(system, slot, ps);
  if (!(env.flags & SONG_MIDI) || (env.flags & MIDI_PLAYING)) return;  // block still going
  if (ps.locateFlags & LOCATE_PENDING) {
    uint32_t noted = env.flags & songBits;
    if (searchPlay(system, slot, env, ps.locateTarget, ps.locateFlags & LOCATE_REPLAY) == 0) return;
    env.flags |= noted;
  }
  playSong(system, slot, env);
}

}  // namespace kv

using namespace kv;

extern "C" {

// No call scope of its own: all it may send is the stop of a playing song,
// through songSwitch, which prints its overrun lines at its end.
KELVORA_API int32_t songSelect(const MidiSystem *system, uint32_t slot, uint32_t index) {
  Slot s = lookupEnv(system, slot);
  if (!s) return -1;
  PlayerState &ps = *s.ps;
  const DataExtent data = slotExtent(system, slot);
  uint32_t highest;  // both read below before any use
  uint32_t offset;
  // No Song chunk (songChunk null) fails here too: nothing is read at null.
  if (!readU32(data, ps.songChunk, indexHighestField, highest) || index > highest) return -1;
  if (index > (0xFFFFFFFFu - indexTableField) / indexEntryBytes ||
      !readU32(data, ps.songChunk, indexTableField + indexEntryBytes * index, offset))
    return -1;
  if (offset == noChunk) return -1;
  const uint8_t *start = data.at(ps.songChunk, offset, 0);
  if (start == nullptr) {
    consolePrintf("songSelect song %u starts outside data\n", index);
    return -1;
  }

  if (s.env->flags & SONG_PLAYING) songSwitch(system, slot, 0);
  ps.fadeLength = 0;
  ps.fadeLeft = 0;
  ps.songVolume = 128;
  ps.songStart = start;
  ps.songMasterVolume = 128;
  ps.appliedVolume = 255;
  ps.locateFlags = 0;
  ps.songPan = 64;
  ps.songTempo = 120;
  ps.songTempoScale = 256;
  s.env->selectedSong = static_cast<int32_t>(index);
  resetSong(*s.env);
  return 0;
}

KELVORA_API int32_t songSwitch(const MidiSystem *system, uint32_t slot, int32_t mode) {
  CallScope call;  // its overrun lines, once at its end
  Slot s = lookupEnv(system, slot);
  if (!s || s.env->selectedSong == -1) return -1;
  MidiEnv &env = *s.env;
  PlayerState &ps = *s.ps;
  if (mode == 2) {
    if (env.flags & SONG_PLAYING) return 0;
    ps.locateFlags &= static_cast<uint8_t>(~(LOCATE_PENDING | LOCATE_REPLAY));
    // An ended song does not start again: stop, a locate or songSelect
    // rewinds it first.
    if (env.flags & SONG_END) {
      env.flags &= ~(SONG_PLAYING | SONG_MIDI);
    } else if (env.flags & SONG_MIDI) {
      env.flags |= SONG_PLAYING;
      midiSwitch(system, slot, 1);
    } else {
      env.flags |= SONG_PLAYING;
      playSong(system, slot, env);
    }
    return 0;
  }
  if (static_cast<uint32_t>(mode) > 1) return -1;
  // Stop (0) and pause (1) halt the block. A pause keeps SONG_MIDI, so that
  // play resumes the halted block; a stop goes back to songStart and
  // completes a fade.
  env.flags &= mode == 0 ? ~songBits : ~SONG_PLAYING;
  ps.locateFlags = 0;
  midiSwitch(system, slot, 0);
  if (mode == 0) {
    completeFade(ps);
    resetSong(env);
  }
  return 0;
}

}  // extern "C"
