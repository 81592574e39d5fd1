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

// The fade's point is worked out in 64 bits: fadeLeft can reach 25,500,000
// (a 25.5 s fade at a 1 us interval), and times a volume step of up to 255
// that is beyond 32 bits. The fraction left is capped at 1, so a fade length
// shortened (or set to 0) while the fade runs neither divides by zero nor
// moves the volume outside the fade's two ends: the fade holds its start
// volume until its ticks left come down to the new length.
int32_t songVolumeNow(const PlayerState &ps) {
  int32_t v = ps.songVolume;
  if (ps.fadeLeft != 0) {
    int64_t start = ps.songVolume;
    int64_t target = ps.fadeTarget;
    int64_t left = ps.fadeLeft;
    int64_t length = ps.fadeLength;
    if (left > length) left = length;
    // Truncation toward zero, as for a signed 32-bit quotient.
    v = static_cast<int32_t>(length == 0 ? start : target + ((start - target) * left) / length);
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
