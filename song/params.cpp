// Song parameters: the three clamps, the volume handed to the MIDI player,
// and the four exported setters.
#include "frame/env.h"
#include "song/internal.h"

namespace kv {

namespace {

uint8_t clampTo(int32_t value, int32_t low, int32_t high) {
  if (value < low) return static_cast<uint8_t>(low);
  if (value > high) return static_cast<uint8_t>(high);
  return static_cast<uint8_t>(value);
}

}  // namespace

void setSongVolume(PlayerState &ps, int32_t value) { ps.songVolume = clampTo(value, 0, 128); }
void setSongPan(PlayerState &ps, int32_t value) { ps.songPan = clampTo(value, 0, 127); }
void setSongTempo(PlayerState &ps, int32_t value) { ps.songTempo = clampTo(value, 10, 255); }

// The fraction left is capped at 1, so a fade length shortened (or set to 0)
// while the fade runs neither divides by zero nor moves the volume outside
// the fade's two ends: the fade holds its start volume until its ticks left
// come down to the new length.
//
// The step (at most 255) times the ticks left must stay within 31 bits, and
// the core does no 64-bit division. Every fade up to 2^23 ticks (over 20
// minutes at a 150 us interval) is computed exactly; a longer one, possible
// only with intervals below about 3 us, drops low bits of both tick counts
// alike, which keeps its course and its ends.
int32_t songVolumeNow(const PlayerState &ps) {
  int32_t v = ps.songVolume;
  if (ps.fadeLeft != 0) {
    uint32_t length = ps.fadeLength;
    uint32_t left = ps.fadeLeft < length ? ps.fadeLeft : length;
    while (length > 0x7FFFFFu) {
      length >>= 1;
      left >>= 1;
    }
    int32_t target = ps.fadeTarget;
    int32_t step = ps.songVolume - target;
    // Division truncates toward zero, upward and downward alike.
    v = length == 0 ? ps.songVolume
                    : target + (step * static_cast<int32_t>(left)) / static_cast<int32_t>(length);
  }
  return (v * static_cast<int32_t>(ps.songMasterVolume)) / 128;
}

void applySongVolume(const MidiSystem *system, uint32_t slot, PlayerState &ps) {
  int32_t w = songVolumeNow(ps);
  // Compared whole: a w above 255 is handed on (cut to 8 bits) every time.
  if (w == static_cast<int32_t>(ps.appliedVolume)) return;
  auto scale = static_cast<uint8_t>(w & 0xFF);
  midiSetVolumeScale(system, slot, 255, scale);
  ps.appliedVolume = scale;
}

}  // namespace kv

using namespace kv;

extern "C" {

KELVORA_API int32_t songSetMasterVolume(const MidiSystem *system, uint32_t slot, uint32_t volume) {
  Slot s = lookupEnv(system, slot);
  if (!s) return -1;
  s.ps->songMasterVolume = static_cast<uint8_t>(volume & 0xFF);
  if (s.env->flags & SONG_MIDI) applySongVolume(system, slot, *s.ps);
  return 0;
}

KELVORA_API int32_t songSetVolume(const MidiSystem *system, uint32_t slot, uint32_t volume) {
  Slot s = lookupEnv(system, slot);
  if (!s) return -1;
  setSongVolume(*s.ps, static_cast<int32_t>(volume & 0xFF));
  if (s.env->flags & SONG_MIDI) applySongVolume(system, slot, *s.ps);
  return 0;
}

KELVORA_API int32_t songSetTempo(const MidiSystem *system, uint32_t slot, uint32_t bpm) {
  Slot s = lookupEnv(system, slot);
  if (!s) return -1;
  setSongTempo(*s.ps, static_cast<int32_t>(bpm & 0xFF));
  if (s.env->flags & SONG_MIDI) midiSetTempo(system, slot, s.ps->songTempo);
  return 0;
}

KELVORA_API int32_t songSetTempoScale(const MidiSystem *system, uint32_t slot, uint32_t scale) {
  Slot s = lookupEnv(system, slot);
  if (!s) return -1;
  s.ps->songTempoScale = static_cast<uint16_t>(scale & 0xFFFF);
  if (s.env->flags & SONG_MIDI) midiSetTempoScale(system, slot, s.ps->songTempoScale);
  return 0;
}

}  // extern "C"
