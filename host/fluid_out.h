// Audio through FluidSynth: plays a render's messages into a synthesizer at
// their exact sample positions, as fast as the machine allows, and writes
// the sound as a WAV file through libsndfile and the output layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/message.h"
#include "host/output.h"

namespace kelvora::host {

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
  // Output ports the messages may come from (port p plays on channels 16p
  // to 16p + 15, so ports never mix): 1 to 16.
  int ports = 16;
};

// Throws std::invalid_argument with one line naming the option:
// "--rate: expected a sample rate 8000-96000, got 5".
void checkAudioOptions(const AudioOptions &options);
// Throws std::runtime_error with one line unless the soundfont loads.
void checkSoundfont(const std::string &path);

// Frames written for a duration: the sample position of the duration plus
// the tail.
size_t audioFrames(uint64_t durationUsec, const AudioOptions &options);

// Audio of a stream of messages written as a WAV file while it is made: the
// synthesizer runs up to each message's sample position, the samples go to
// the output in blocks, so memory does not grow with the length. The file
// is RIFF/WAVE, switched to RF64 by libsndfile once it passes 4 GiB;
// stereo, 16-bit or 24-bit PCM or 32-bit float.
class WavRender {
 public:
  // Loads the soundfont and starts the file on out (opened seekable).
  // Throws std::runtime_error (OutputError for the file) with one line.
  WavRender(Output &out, const AudioOptions &options);
  ~WavRender();
  WavRender(const WavRender &) = delete;
  WavRender &operator=(const WavRender &) = delete;

  // Plays one message at its time; messages come in time order.
  void add(const MidiMessage &message);
  // Renders to the duration plus the tail and completes the file; the
  // caller then commits the output.
  void finish(uint64_t durationUsec);
  size_t frames() const { return done_; }

 private:
  struct State;
  void renderTo(size_t frame);
  AudioOptions options_;
  Output &out_;
  std::unique_ptr<State> state_;
  size_t done_ = 0;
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
