#include "support/peer_players.h"

// clang-format off
#include <cstring>  // before allegro.h, which uses memcpy without including it
#include <allegro.h>
// clang-format on
#include <fluidsynth.h>
#include <glib.h>  // before smf.h, which includes it inside extern "C"
#include <smf.h>

#include <sstream>
#include <string>

namespace kelvora::bench {
namespace {

uint32_t packMessage(const unsigned char *b, int n) {
  uint32_t m = b[0];
  if (n > 1) m |= static_cast<uint32_t>(b[1]) << 8;
  if (n > 2) m |= static_cast<uint32_t>(b[2]) << 16;
  return m;
}

// The consumer sees channel messages and exclusive messages. The player also
// hands tempo, text and lyric events to the callback; they are not messages
// and are left out, as in the libsmf walk.
int fluidTake(void *data, fluid_midi_event_t *event) {
  auto *c = static_cast<Consumer *>(data);
  int type = fluid_midi_event_get_type(event);
  if (type < 0x80 || (type > 0xF0 && type <= 0xFF)) return FLUID_OK;
  auto status = static_cast<uint32_t>(type | fluid_midi_event_get_channel(event));
  switch (type) {
    case 0x80:
    case 0x90:
    case 0xA0:
      c->take(status | static_cast<uint32_t>(fluid_midi_event_get_key(event)) << 8 |
                  static_cast<uint32_t>(fluid_midi_event_get_velocity(event)) << 16,
              3);
      break;
    case 0xB0:
      c->take(status | static_cast<uint32_t>(fluid_midi_event_get_control(event)) << 8 |
                  static_cast<uint32_t>(fluid_midi_event_get_value(event)) << 16,
              3);
      break;
    case 0xC0:
    case 0xD0:  // channel pressure travels in the program field
      c->take(status | static_cast<uint32_t>(fluid_midi_event_get_program(event)) << 8, 2);
      break;
    case 0xE0: {
      auto bend = static_cast<uint32_t>(fluid_midi_event_get_pitch(event));
      c->take(status | (bend & 0x7F) << 8 | (bend >> 7) << 16, 3);
      break;
    }
    default:  // exclusive: the API gives no access to its body
      c->take(0xF0, 1);
      break;
  }
  return FLUID_OK;
}

constexpr int kSamplesPerCall = 64 * 64;

}  // namespace

smf_t *smfLoad(const SmfFile &f) {
  return smf_load_from_memory(f.bytes.data(), static_cast<int>(f.bytes.size()));
}

void smfFree(smf_t *smf) { smf_delete(smf); }

void smfWalk(smf_t *smf, Consumer &c) {
  smf_rewind(smf);
  while (smf_event_t *e = smf_get_next_event(smf)) {
    if (smf_event_is_metadata(e)) continue;
    c.take(packMessage(e->midi_buffer, e->midi_buffer_length),
           static_cast<uint32_t>(e->midi_buffer_length));
  }
}

Alg_seq *portSmfLoad(const SmfFile &f) {
  std::istringstream in(std::string(f.bytes.begin(), f.bytes.end()), std::ios::binary);
  auto *seq = new Alg_seq(in, true);
  if (seq->get_read_error() != alg_no_error) {
    delete seq;
    return nullptr;
  }
  return seq;
}

void portSmfFree(Alg_seq *seq) { delete seq; }

// Notes become note on and note off with their key and velocity; updates a
// message of their kind (control, program, pressure, bend) on their channel.
void portSmfWalk(Alg_seq *seq, Consumer &c) {
  Alg_iterator it(seq, true);
  it.begin();
  bool on = false;
  while (Alg_event_ptr e = it.next(&on)) {
    auto ch = static_cast<uint32_t>(e->chan) & 0x0F;
    auto key = static_cast<uint32_t>(e->get_identifier()) & 0x7F;
    if (e->is_note()) {
      if (on)
        c.take(0x90 | ch | (key << 8) | ((static_cast<uint32_t>(e->get_loud()) & 0x7F) << 16), 3);
      else
        c.take(0x80 | ch | (key << 8), 2);
      continue;
    }
    switch (e->get_type_code()) {
      case 1:
      case 3:
        c.take(0xB0 | ch | (key << 8), 3);
        break;
      case 2:
        c.take(0xE0 | ch, 3);
        break;
      case 4:
        c.take(0xC0 | ch, 2);
        break;
      case 5:
        c.take(0xD0 | ch, 2);
        break;
      default:
        break;  // key and time signatures and text: not messages
    }
  }
  it.end();
}

FluidPeer::FluidPeer(double sampleRate) {
  fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
  fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
  fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
  settings_ = new_fluid_settings();
  fluid_settings_setnum(settings_, "synth.sample-rate", sampleRate);
  fluid_settings_setint(settings_, "synth.reverb.active", 0);
  fluid_settings_setint(settings_, "synth.chorus.active", 0);
  fluid_settings_setint(settings_, "synth.polyphony", 16);
  fluid_settings_setint(settings_, "synth.cpu-cores", 1);
  fluid_settings_setint(settings_, "synth.threadsafe-api", 0);
  fluid_settings_setint(settings_, "player.reset-synth", 0);
  fluid_settings_setstr(settings_, "player.timing-source", "sample");
  synth_ = new_fluid_synth(settings_);
}

FluidPeer::~FluidPeer() {
  if (synth_ != nullptr) delete_fluid_synth(synth_);
  delete_fluid_settings(settings_);
}

fluid_player_t *FluidPeer::newPlayer(const SmfFile &f, Consumer &c, double multiplier) {
  fluid_player_t *p = new_fluid_player(synth_);
  fluid_player_set_playback_callback(p, fluidTake, &c);
  fluid_player_add_mem(p, f.bytes.data(), f.bytes.size());
  fluid_player_set_tempo(p, FLUID_PLAYER_TEMPO_INTERNAL, multiplier);
  return p;
}

void FluidPeer::freePlayer(fluid_player_t *player) { delete_fluid_player(player); }

// A few blocks past the end cost less than asking for the status per block.
void FluidPeer::playToEnd(fluid_player_t *player) {
  fluid_player_play(player);
  while (fluid_player_get_status(player) == FLUID_PLAYER_PLAYING)
    fluid_synth_process(synth_, kSamplesPerCall, 0, nullptr, 0, nullptr);
}

}  // namespace kelvora::bench
