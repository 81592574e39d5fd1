// Audio through FluidSynth: plays a render's messages into a synthesizer at
// their exact sample positions, as fast as the machine allows, and writes
// the sound as a 16-bit stereo WAV file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/message.h"

namespace kelvora::host {

// Debian's fluid-soundfont-gm.
inline constexpr const char *defaultSoundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

struct AudioOptions {
  std::string soundfont = defaultSoundfont;
  int sampleRate = 44100;
  // Sound after the last message, so that releases and reverb die away.
  double tailSeconds = 2.0;
};

// Interleaved stereo samples.
struct Audio {
  int sampleRate = 44100;
  std::vector<int16_t> samples;
  size_t frames() const { return samples.size() / 2; }
};

// A synthesizer that takes messages as a render produces them, in time
// order, and hands the sound on in blocks of at most blockFrames as it goes,
// so that nothing of the render is held. Output port p plays on channels 16p
// to 16p + 15 of ports x 16. Throws std::runtime_error with one line when
// the soundfont does not load.
class Synthesizer {
 public:
  static constexpr size_t blockFrames = 4096;
  using AudioSink = std::function<void(const int16_t *interleaved, size_t frames)>;

  Synthesizer(const AudioOptions &options, int ports, AudioSink sink);
  ~Synthesizer();
  Synthesizer(const Synthesizer &) = delete;
  Synthesizer &operator=(const Synthesizer &) = delete;

  // Sound up to the message's sample position, then the message.
  void play(const MidiMessage &m);
  // The rest: up to durationUsec and the tail (audioFrames in all).
  void finish(uint64_t durationUsec);
  size_t frames() const { return done_; }

 private:
  void renderTo(size_t frame);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  AudioSink sink_;
  int sampleRate_;
  double tailSeconds_;
  size_t done_ = 0;
};

// Synthesizes messages (in time order) over durationUsec plus the tail.
// Output port p plays on the synthesizer's channels 16p to 16p + 15, so ports
// never mix. Throws std::runtime_error with one line when the soundfont does
// not load.
Audio synthesize(const std::vector<MidiMessage> &messages, uint64_t durationUsec,
                 const AudioOptions &options);

// Frames that synthesize gives for a duration: the sample position of the
// duration plus the tail.
size_t audioFrames(uint64_t durationUsec, const AudioOptions &options);

// Writes a PCM WAV file (16-bit stereo); throws std::runtime_error on failure.
void writeWav(const std::string &path, const Audio &audio);

// What a WAV file holds, read back for summaries and tests.
struct WavInfo {
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;
  size_t frames = 0;
  int peak = 0;      // largest absolute sample
  double rms = 0.0;  // over all samples, full scale 32768
};
// Reads a 16-bit PCM WAV file; throws std::runtime_error with one line.
WavInfo readWav(const std::string &path);

}  // namespace kelvora::host
