// Playback controls: volume scales, channel volumes, tempo and tempo scale.
// Arguments are cut to their width (u8 or u16) before use.
#include "frame/env.h"
#include "midi/midi.h"
#include "midi/player.h"

namespace kv {

namespace {

constexpr uint32_t usecPerMinute = 60000000u;
constexpr uint32_t allChannels = 255;

// midiSetVolumeScale and midiSetChannelVolume in one body: channel is the
// channel in its low 8 bits, plus volumeScale for the volume scale (the bits
// above are not read, so the scale's caller need not cut them). One channel,
// or all 16 for allChannels, whose scale is the master scale; each channel
// concerned sends its volume while the block plays.
constexpr uint32_t volumeScale = 0x100;
[[gnu::noinline]] int32_t setVolume(const MidiSystem *system, uint32_t slot, uint32_t channel,
                                    uint32_t value) {
  SlotCall s(system, slot);  // its overrun lines, once at its end
  if (s.env == nullptr) return -1;
  PlayerState &ps = s.env->player;
  uint32_t c = channel & 0xFF;
  uint32_t end = c + 1;
  uint8_t *scale = &ps.chVolumeScale[c & 0x0F];
  if (c >= 16) {
    if (c != allChannels) return -1;
    c = 0;
    end = 16;
    scale = &ps.masterVolume;
  }
  uint32_t v = value & 0xFF;
  if (channel & volumeScale)
    *scale = static_cast<uint8_t>(v);  // not clamped: 128 is unity
  else if (v > 127)
    v = 127;
  for (; c < end; ++c) {
    if ((channel & volumeScale) == 0) {
      ps.chVolume[c] = static_cast<uint8_t>(v);
      ps.chShadow[c].volume = static_cast<uint8_t>(v);  // as a controller-7 event would
    }
    sendChannelVolume(*s.env, portList(system), c);
  }
  return 0;
}

// The four tempo operations in one body, so that they share the lookup:
// op is a sum of clockScale (the tempo scale, else the tempo) and clockSet
// (a setter, else a getter). The value comes first, in the register where
// a setter has it already.
constexpr uint32_t clockScale = 1;
constexpr uint32_t clockSet = 2;
// Setters: the value cut to its width and kept, the tick period worked out
// again; a tempo or scale of 0 stops the clock (tickPeriod 0) rather than
// dividing by it. Getters: 0 without a selected block; the tempo in beats
// per minute within 20 to 255 (0 for a tempo of 0).
[[gnu::noinline]] int32_t clockOp(const MidiSystem *system, uint32_t slot, uint32_t value,
                                  uint32_t op) {
  Slot s = lookupEnv(system, slot);
  if (op & clockSet) {
    if (!s) return -1;
    if (op & clockScale) {
      s.ps->tempoScale = value & 0xFFFF;
    } else {
      uint32_t b = value & 0xFF;
      s.ps->usecPerBeat = b == 0 ? 0 : usecPerMinute / b;
    }
    updateTickPeriod(*s.ps);
    return 0;
  }
  if (!s || s.env->selectedMidi == -1) return 0;
  if (op & clockScale) return static_cast<int32_t>(s.ps->tempoScale & 0xFFFF);
  if (s.ps->usecPerBeat == 0) return 0;
  uint32_t t = usecPerMinute / s.ps->usecPerBeat;
  if (t < 20) return 20;
  if (t > 255) return 255;
  return static_cast<int32_t>(t);
}

}  // namespace

}  // namespace kv

using namespace kv;

extern "C" {

KELVORA_API int32_t midiSetVolumeScale(const MidiSystem *system, uint32_t slot, uint32_t channel,
                                       uint32_t scale) {
  return setVolume(system, slot, channel | volumeScale, scale);
}

KELVORA_API int32_t midiSetChannelVolume(const MidiSystem *system, uint32_t slot, uint32_t channel,
                                         uint32_t volume) {
  return setVolume(system, slot, channel & 0xFF, volume);
}

// 0 beats per minute (an argument whose low 8 bits are 0) is a tempo of 0:
// the block's clock stands still, and midiGetTempo answers 0.
KELVORA_API int32_t midiSetTempo(const MidiSystem *system, uint32_t slot, uint32_t bpm) {
  return clockOp(system, slot, bpm, clockSet);
}

KELVORA_API int32_t midiGetTempo(const MidiSystem *system, uint32_t slot) {
  return clockOp(system, slot, 0, 0);
}

KELVORA_API int32_t midiSetTempoScale(const MidiSystem *system, uint32_t slot, uint32_t scale) {
  return clockOp(system, slot, scale, clockSet | clockScale);
}

KELVORA_API int32_t midiGetTempoScale(const MidiSystem *system, uint32_t slot) {
  return clockOp(system, slot, 0, clockScale);
}

}  // extern "C"
