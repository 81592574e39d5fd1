// Channel state: the scaled channel volume and the re-send of the state the
// stream has left each channel in, so that a block started after a locate or
// resumed after a stop finds every channel as the events before left it.
#include <cstddef>
#include <cstring>

#include "midi/player.h"

namespace kv {

namespace {

bool isSet(uint8_t field) { return (field & 0x80) == 0; }

uint32_t controller(uint32_t ch, uint32_t number, uint32_t value) {
  return 0xB0u | ch | (number << 8) | (value << 16);
}

}  // namespace

void sendChannelVolume(MidiEnv &env, const SystemTable *ports, uint32_t ch) {
  if ((env.flags & MIDI_PLAYING) == 0) return;
  sendChMsg(env, ports, controller(ch, 7, scaledVolume(env.player, ch)), 3);
}

namespace {

// The shadow's bytes in the order they are re-sent, each with its
// controller number (program change marked programChange). Bank select
// comes before program change, so the program lands in its bank.
constexpr uint8_t programChange = 0xC0;
struct ShadowByte {
  uint8_t field;  // offset in ChannelShadow
  uint8_t number;
};
constexpr ShadowByte shadowOrder[] = {
    {offsetof(ChannelShadow, bank), 0},       {offsetof(ChannelShadow, program), programChange},
    {offsetof(ChannelShadow, modulation), 1}, {offsetof(ChannelShadow, breath), 2},
    {offsetof(ChannelShadow, portaTime), 5},  {offsetof(ChannelShadow, volume), 7},
    {offsetof(ChannelShadow, pan), 10},       {offsetof(ChannelShadow, expression), 11},
    {offsetof(ChannelShadow, sustain), 64},   {offsetof(ChannelShadow, portamento), 65},
};

// True when the shadow remembers nothing: every byte has bit 7 set, as
// rewindMidi leaves it. So a block started inside the tick (a song's next
// block), whose every channel is such, costs a test a channel. The shadows
// lie on word boundaries (checked below), so the test reads three words.
static_assert(sizeof(ChannelShadow) == 12 && offsetof(PlayerState, chShadow) % 4 == 0 &&
              alignof(PlayerState) >= 4);
bool nothingSet(const ChannelShadow &sh) {
  uint32_t w[3];
  memcpy(w, __builtin_assume_aligned(&sh, 4), sizeof w);
  return (w[0] & w[1] & w[2] & 0x80808080u) == 0x80808080u;
}

}  // namespace

void resendChannelState(MidiEnv &env, const SystemTable *ports) {
  PlayerState &ps = env.player;
  for (uint32_t n = 0; n < 16; ++n) {
    const ChannelShadow &sh = ps.chShadow[n];
    if (nothingSet(sh)) continue;
    for (const ShadowByte &b : shadowOrder) {
      uint8_t value = reinterpret_cast<const uint8_t *>(&sh)[b.field];
      if (!isSet(value)) continue;
      if (b.number == programChange) {
        sendChMsg(env, ports, programChange | n | (uint32_t{value} << 8), 2);
        continue;
      }
      if (b.number == 7) {  // the volume goes out scaled
        ps.chVolume[n] = value;
        value = scaledVolume(ps, n);
      }
      sendChMsg(env, ports, controller(n, b.number, value), 3);
    }
    if ((sh.pitchBend & 0x8080) == 0)
      sendChMsg(env, ports, 0xE0u | n | (uint32_t{sh.pitchBend} << 8), 3);
  }
}

}  // namespace kv
