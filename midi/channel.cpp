// Channel state: the scaled channel volume and the re-send of the state the
// stream has left each channel in, so that a block started after a locate or
// resumed after a stop finds every channel as the events before left it.
#include "midi/player.h"

namespace kv {

namespace {

bool isSet(uint8_t field) { return (field & 0x80) == 0; }

uint32_t controller(uint32_t ch, uint32_t number, uint32_t value) {
  return 0xB0u | ch | (number << 8) | (value << 16);
}

}  // namespace

uint8_t scaledVolume(const PlayerState &ps, uint32_t ch) {
  // At most 127 x 255 x 255: no overflow in 32 bits.
  uint32_t product =
      static_cast<uint32_t>(ps.chVolume[ch]) * ps.chVolumeScale[ch] * ps.masterVolume;
  uint32_t v = product >> 14;
  return static_cast<uint8_t>(v < 128 ? v : 127);
}

void sendChannelVolume(MidiEnv &env, const SystemTable *ports, uint32_t ch) {
  if ((env.flags & MIDI_PLAYING) == 0) return;
  sendChMsg(env, ports, controller(ch, 7, scaledVolume(env.player, ch)), 3);
}

void resendChannelState(MidiEnv &env, const SystemTable *ports) {
  PlayerState &ps = env.player;
  for (uint32_t n = 0; n < 16; ++n) {
    const ChannelShadow &sh = ps.chShadow[n];
    // Bank select before program change, so the program lands in its bank.
    if (isSet(sh.bank)) sendChMsg(env, ports, controller(n, 0, sh.bank), 3);
    if (isSet(sh.program)) sendChMsg(env, ports, 0xC0u | n | (uint32_t{sh.program} << 8), 2);
    if (isSet(sh.modulation)) sendChMsg(env, ports, controller(n, 1, sh.modulation), 3);
    if (isSet(sh.breath)) sendChMsg(env, ports, controller(n, 2, sh.breath), 3);
    if (isSet(sh.portaTime)) sendChMsg(env, ports, controller(n, 5, sh.portaTime), 3);
    if (isSet(sh.volume)) {
      ps.chVolume[n] = sh.volume;
      sendChMsg(env, ports, controller(n, 7, scaledVolume(ps, n)), 3);
    }
    if (isSet(sh.pan)) sendChMsg(env, ports, controller(n, 10, sh.pan), 3);
    if (isSet(sh.expression)) sendChMsg(env, ports, controller(n, 11, sh.expression), 3);
    if (isSet(sh.sustain)) sendChMsg(env, ports, controller(n, 64, sh.sustain), 3);
    if (isSet(sh.portamento)) sendChMsg(env, ports, controller(n, 65, sh.portamento), 3);
    if ((sh.pitchBend & 0x8080) == 0)
      sendChMsg(env, ports, 0xE0u | n | (uint32_t{sh.pitchBend} << 8), 3);
  }
}

}  // namespace kv
