// The two peers as players of a Standard MIDI File, each handing every
// message to a Consumer. Shared by the benchmarks and the callgrind driver.
//
// - libsmf: the file loaded into its event lists, then rewound and walked
//   with smf_get_next_event, all tracks merged in time order. Metadata
//   events are not messages and are skipped, as our interpreter consumes its
//   meta events itself.
// - portSMF: the file read into its object sequence, walked by its
//   iterator with note offs (see portSmfLoad).
// - FluidSynth: its MIDI file player with a playback callback that takes
//   each event in place of the synthesizer. Without an audio driver the
//   player's clock is the synthesizer's sample timer, run here by
//   fluid_synth_process with no output buffers at the lowest sample rate the
//   synthesizer accepts (8 kHz), reverb and chorus off, no soundfont: no
//   voice ever starts and no sample is converted. That beat
//   fluid_synth_write_float by 15-25%, and 64 blocks of 64 samples per call
//   keep the calls few. The player parses the file again whenever it starts,
//   so its figures include that parse.
#pragma once

#include <cstdint>

#include "support/consumer.h"
#include "support/corpus.h"

typedef struct smf_struct smf_t;
class Alg_seq;
typedef struct _fluid_hashtable_t fluid_settings_t;
typedef struct _fluid_synth_t fluid_synth_t;
typedef struct _fluid_player_t fluid_player_t;

namespace kelvora::bench {

// Null when libsmf cannot read the file.
smf_t *smfLoad(const SmfFile &f);
void smfFree(smf_t *smf);
// Rewinds and walks the whole file.
void smfWalk(smf_t *smf, Consumer &c);

// portSMF: the file read into its sequence of note and update objects
// (outside the timing), then walked in time order with an iterator that
// returns every note twice, at its start and at its end, so that note offs
// are messages as in the other players. Null when portSMF cannot read it.
Alg_seq *portSmfLoad(const SmfFile &f);
void portSmfFree(Alg_seq *seq);
void portSmfWalk(Alg_seq *seq, Consumer &c);

class FluidPeer {
 public:
  // The clock steps every 64 samples: 8 ms at the default 8 kHz, 1 ms at
  // 64 kHz, the interval our tick runs at.
  explicit FluidPeer(double sampleRate = 8000.0);
  ~FluidPeer();
  FluidPeer(const FluidPeer &) = delete;
  FluidPeer &operator=(const FluidPeer &) = delete;

  bool ok() const { return synth_ != nullptr; }
  // A player of one file whose callback feeds c; tempo multiplier 1 plays
  // the written tempo, 1000 (the largest accepted) the fastest way through.
  fluid_player_t *newPlayer(const SmfFile &f, Consumer &c, double multiplier);
  static void freePlayer(fluid_player_t *player);
  // Starts the player and runs the sample timer until the file has ended.
  void playToEnd(fluid_player_t *player);

 private:
  fluid_settings_t *settings_ = nullptr;
  fluid_synth_t *synth_ = nullptr;
};

}  // namespace kelvora::bench
