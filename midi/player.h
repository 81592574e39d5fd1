// Routines shared by the MIDI player's files. Internal to midi/: frame/ and
// song/ go through midi.h and the exported operations.
#pragma once

#include <cstdint>

#include "frame/bytes.h"
#include "frame/env.h"
#include "kelvora/kelvora.h"
#include "midi/midi.h"

namespace kv {

// ---- output.cpp: output ports and message output

// Offers a packed channel message (length 2 or 3) to chMsgCallback and writes
// it to the ports of its channel. ports null: nothing is written. The
// interpreter writes the usual message itself; what comes here is the rest.
void sendChMsg(MidiEnv &env, const SystemTable *ports, uint32_t message, uint32_t length);
// Prints the overrun lines counted since the last flush, one per port and
// kind: "sendChMsg Buffer OverRun" for one lost message, with " x N" behind
// it for more.
void flushOverruns();

// Room for n more bytes behind the header and what is used. Worked out in
// 64 bits so that a used count near 2^32 cannot wrap into a false fit.
inline bool fitsOutput(const OutputBuffer &buffer, uint32_t n) {
  return static_cast<uint64_t>(buffer.size) >=
         static_cast<uint64_t>(buffer.used) + n + KELVORA_OUTPUT_HEADER;
}

// The one store of a channel message: m (status, then the data bytes, least
// significant byte first; markers already cleared), 2 or 3 bytes at out.
// Returns the byte behind them.
inline uint8_t *putMessage(uint8_t *out, uint32_t m, uint32_t length) {
  out[0] = static_cast<uint8_t>(m);
  out[1] = static_cast<uint8_t>(m >> 8);
  if (length > 2) out[2] = static_cast<uint8_t>(m >> 16);
  return out + length;
}

// The output side of an exclusive event: 0xF0 and the body to the ports of
// excPortMask, after excCallback. body lies wholly inside the data.
void sendExcMsg(MidiEnv &env, const SystemTable *ports, const uint8_t *body, uint32_t length);
// Sustain off and all notes off on every channel used since the last release.
void releaseUsedChannels(MidiEnv &env, const SystemTable *ports);

// ---- channel.cpp: channel state and volume

// chVolume x chVolumeScale x masterVolume >> 14, at most 127, in two
// steps: the product of the two scales (volumeScales), and that times a
// volume (scaleVolume). Inline: the interpreter takes it for every
// controller 7, and works out the scales before it stores the volume.
[[gnu::always_inline]] inline uint32_t volumeScales(const PlayerState &ps, uint32_t ch) {
  return uint32_t{ps.chVolumeScale[ch]} * ps.masterVolume;
}
[[gnu::always_inline]] inline uint8_t scaleVolume(uint32_t scales, uint32_t volume) {
  // At most 255 x 255 x 127: no overflow in 32 bits.
  uint32_t v = (scales * volume) >> 14;
  return static_cast<uint8_t>(v < 128 ? v : 127);
}
[[gnu::always_inline]] inline uint8_t scaledVolume(const PlayerState &ps, uint32_t ch) {
  return scaleVolume(volumeScales(ps, ch), ps.chVolume[ch]);
}
// Controller 7 with the scaled volume, only while the block plays.
void sendChannelVolume(MidiEnv &env, const SystemTable *ports, uint32_t ch);
// Sends every remembered (set) shadow value of all 16 channels.
void resendChannelState(MidiEnv &env, const SystemTable *ports);

// ---- loop.cpp: loop points

// Acts on one loop marker (controller 6, 38, 98 or 99). marker is the event's
// zero-delta marker (0 or 0x80). True when the read position was sent back to
// a loop start.
bool loopControl(MidiEnv &env, uint8_t controller, uint8_t value, uint8_t marker,
                 const SystemTable *ports);

// ---- interpreter.cpp: event stream interpreter
//
// Every read goes through the data's extent. A read that would leave it is a
// stream error: playEnv prints one "playEnv" line and returns 0.

bool readVarLen(PlayerState &ps, const DataExtent &data, uint32_t &value);
bool readDeltaTime(PlayerState &ps, const DataExtent &data);

// playEnv's result when budget ran out with an event still due.
inline constexpr int kEventsDue = 2;

// What one call may spend: budget events (the cap), and the MIDI tick's time
// left (tickAccum's units). With time to spare, playEnv moves the clock to the
// next event's tick itself, by the MIDI tick's own arithmetic (tickMidiFrom),
// and plays on: so a call over many ticks with events enters it once, not
// once a tick. time is left as the clock has spent it.
struct PlayLimits {
  uint32_t budget;
  uint32_t time;
};

// 1: stopped at a future event; 0: the stream ended or failed; kEventsDue:
// budget events were played (budget is left at 0) and the next is due too.
int playEnv(MidiEnv &env, const SystemTable *ports, const DataExtent &data, PlayLimits &limits);
// Events only: the clock stays where it is.
inline int playEnv(MidiEnv &env, const SystemTable *ports, const DataExtent &data,
                   uint32_t &budget) {
  PlayLimits limits{budget, 0};
  int r = playEnv(env, ports, data, limits);
  budget = limits.budget;
  return r;
}
// Without a cap: the locate, which plays no byte and follows no loop end.
inline int playEnv(MidiEnv &env, const SystemTable *ports, const DataExtent &data) {
  uint32_t unlimited = UINT32_MAX;
  return playEnv(env, ports, data, unlimited);
}

// ---- transport.cpp

// Puts the selected block back to its start and reads its first delta time.
void rewindMidi(MidiEnv &env, const DataExtent &data);

}  // namespace kv
