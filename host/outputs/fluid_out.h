// Audio through FluidSynth: plays a render's messages into a synthesizer at
// their exact sample positions, as fast as the machine allows, and writes
// the sound as a WAV file through libsndfile and the output layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/io/output.h"
#include "host/render/message.h"

namespace kelvora::host {

class SynthEngine;
class WavEncoder;

// Debian's fluid-soundfont-gm.
inline constexpr const char *defaultSoundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

enum class SampleFormat { Pcm16, Pcm24, Float };

struct AudioOptions {
  std::string soundfont = defaultSoundfont;
  int sampleRate = 44100;  // FluidSynth's range: 8000 to 96000
  double gain = 0.2;       // FluidSynth's master gain, 0 to 10
  SampleFormat format = SampleFormat::Pcm16;
  // Sound after the last message, so that releases and reverb die away.
  double tailSeconds = 2.0;
};

// Throws std::invalid_argument with one line naming the option:
// "--rate: expected a sample rate 8000-96000, got 5".
void checkAudioOptions(const AudioOptions &options);
// Throws std::runtime_error with one line unless the soundfont loads (or
// the outputs module does not: host/outputs/outputs.h).
void checkSoundfont(const std::string &path);

// Frames written for a duration: the sample position of the duration plus
// the tail.
size_t audioFrames(uint64_t durationUsec, const AudioOptions &options);

// A synthesizer that takes messages as a render produces them, in time
// order, and hands the sound on in blocks of at most blockFrames as it
// goes, so that nothing of the render is held. Output port p plays on
// channels 16p to 16p + 15 of ports x 16 (ports 1 to 16). Throws
// std::runtime_error with one line when the soundfont does not load.
class Synthesizer {
 public:
  static constexpr size_t blockFrames = 4096;
  // Interleaved stereo, full scale 1.0.
  using AudioSink = std::function<void(const float *interleaved, size_t frames)>;

  Synthesizer(const AudioOptions &options, int ports, AudioSink sink);
  ~Synthesizer();
  Synthesizer(const Synthesizer &) = delete;
  Synthesizer &operator=(const Synthesizer &) = delete;

  // Sound up to the message's sample position, then the message.
  void play(const MidiMessage &message);
  // The rest: up to durationUsec and the tail (audioFrames in all).
  void finish(uint64_t durationUsec);
  size_t frames() const { return done_; }

 private:
  void renderTo(size_t frame);
  std::unique_ptr<SynthEngine> engine_;
  std::vector<float> left_, right_, frames_;
  AudioSink sink_;
  AudioOptions options_;
  size_t done_ = 0;
};

// A WAV file written block by block on an output opened seekable (libsndfile
// goes back for the header). RIFF/WAVE, switched to RF64 by libsndfile once
// the data passes 4 GiB, where the RIFF sizes would wrap; stereo, 16-bit or
// 24-bit PCM (clipped) or 32-bit float. Errors throw OutputError:
// "PATH: cannot write: REASON".
class WavWriter {
 public:
  WavWriter(Output &out, const AudioOptions &options);
  ~WavWriter();
  WavWriter(const WavWriter &) = delete;
  WavWriter &operator=(const WavWriter &) = delete;

  void write(const float *interleaved, size_t frames);
  // Completes the header; the caller then commits the output.
  void finish();

 private:
  Output &out_;
  std::unique_ptr<WavEncoder> encoder_;
  size_t frameBytes_ = 4;  // charged to the output per frame, as it is written
};

// The whole file at once, through the output layer (for tests and small
// callers).
void writeWav(const std::string &path, const std::vector<MidiMessage> &messages,
              uint64_t durationUsec, const AudioOptions &options);

// What a WAV file holds, read back through libsndfile for summaries and
// tests.
struct WavInfo {
  int sampleRate = 0;
  int channels = 0;
  bool rf64 = false;      // RF64 rather than RIFF/WAVE
  int bitsPerSample = 0;  // 16, 24 or 32
  bool floating = false;  // IEEE float samples
  size_t frames = 0;
  double peak = 0.0;  // largest absolute sample, full scale 1
  double rms = 0.0;   // over all samples, full scale 1
};
// Throws std::runtime_error with one line.
WavInfo readWav(const std::string &path);

}  // namespace kelvora::host
