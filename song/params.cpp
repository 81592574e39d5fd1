// Song parameters: the three clamps, the volume handed to the MIDI player,
// and the four exported setters.
#include "frame/env.h"
#include "midi/midi.h"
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

// The fade's point needs 64-bit products: fadeLeft can reach 25,500,000
// (a 25.5 s fade at a 1 us interval), and times a volume step of up to 255
// that is beyond 32 bits. The fraction left is capped at 1, so a fade length
// shortened (or set to 0) while the fade runs neither divides by zero nor
// moves the volume outside the fade's two ends: the fade holds its start
// volume until its ticks left come down to the new length.
//
// The quotient step x left / length is at most step (left <= length), so it
// is found bit by bit from 64-bit products, without a 64-bit division: on the
// target that would call the compiler runtime, which is not built for MIPS I.
namespace {

uint32_t fadeStep(uint32_t step, uint32_t left, uint32_t length) {
  uint64_t product = static_cast<uint64_t>(step) * left;
  uint32_t q = 0;
  for (uint32_t bit = 0x80; bit != 0; bit >>= 1)
    if (static_cast<uint64_t>(q | bit) * length <= product) q |= bit;
  return q;
}

}  // namespace

int32_t songVolumeNow(const PlayerState &ps) {
  int32_t v = ps.songVolume;
  if (ps.fadeLeft != 0 && ps.fadeLength != 0) {
    int32_t start = ps.songVolume;
    int32_t target = ps.fadeTarget;
    uint32_t left = ps.fadeLeft < ps.fadeLength ? ps.fadeLeft : ps.fadeLength;
    // Truncation toward zero, as for a signed quotient: the step is taken
    // from target back toward start.
    bool down = start >= target;
    auto span = static_cast<uint32_t>(down ? start - target : target - start);
    auto step = static_cast<int32_t>(fadeStep(span, left, ps.fadeLength));
    v = down ? target + step : target - step;
  }
  // v lies between the fade's two ends, both 0..255, so the product is never
  // negative and the quotient is a shift.
  return static_cast<int32_t>(static_cast<uint32_t>(v) * ps.songMasterVolume / 128);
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

namespace {

enum class Param : uint8_t { masterVolume, volume, tempo, tempoScale };

// The four setters in one: the slot looked up, the value kept, and while the
// song's block plays, the change handed to the MIDI player.
//
// No call scope of its own: everything it sends goes out through the MIDI
// player's operations, and each of them prints its overrun lines at its end,
// which is the end of this call too. Kept out of line, so that each setter
// is one jump into it rather than a copy of it; the value comes before which,
// in the register where the setter has it already.
[[gnu::noinline]] int32_t setParam(const MidiSystem *system, uint32_t slot, uint32_t value,
                                   Param which) {
  Slot s = lookupEnv(system, slot);
  if (!s) return -1;
  PlayerState &ps = *s.ps;
  // While the slot's block belongs to the song, the values reach it at once.
  const bool songOwnsBlock = (s.env->flags & SONG_MIDI) != 0;
  switch (which) {
    case Param::masterVolume:
    case Param::volume:
      if (which == Param::masterVolume)
        ps.songMasterVolume = static_cast<uint8_t>(value & 0xFF);
      else
        setSongVolume(ps, static_cast<int32_t>(value & 0xFF));
      if (songOwnsBlock) applySongVolume(system, slot, ps);
      break;
    case Param::tempo:
      setSongTempo(ps, static_cast<int32_t>(value & 0xFF));
      if (songOwnsBlock) midiSetTempo(system, slot, ps.songTempo);
      break;
    case Param::tempoScale:
      ps.songTempoScale = static_cast<uint16_t>(value & 0xFFFF);
      if (songOwnsBlock) midiSetTempoScale(system, slot, ps.songTempoScale);
      break;
  }
  return 0;
}

}  // namespace

extern "C" {

KELVORA_API int32_t songSetMasterVolume(const MidiSystem *system, uint32_t slot, uint32_t volume) {
  return setParam(system, slot, volume, Param::masterVolume);
}

KELVORA_API int32_t songSetVolume(const MidiSystem *system, uint32_t slot, uint32_t volume) {
  return setParam(system, slot, volume, Param::volume);
}

KELVORA_API int32_t songSetTempo(const MidiSystem *system, uint32_t slot, uint32_t bpm) {
  return setParam(system, slot, bpm, Param::tempo);
}

KELVORA_API int32_t songSetTempoScale(const MidiSystem *system, uint32_t slot, uint32_t scale) {
  return setParam(system, slot, scale, Param::tempoScale);
}

}  // extern "C"
