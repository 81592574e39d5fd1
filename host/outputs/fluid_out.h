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
#include "host/render/render.h"

namespace kelvora::host {

class SynthEngine;
class WavEncoder;

// Debian's fluid-soundfont-gm.
inline constexpr const char *defaultSoundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

enum class SampleFormat { Pcm16, Pcm24, Float };

// The kinds of audio file libsndfile writes for us, told by the name's suffix.
enum class AudioContainer { Wav, Flac, OggVorbis, OggOpus };

// "WAV", "FLAC", "Ogg Vorbis", "Ogg Opus".
const char *containerName(AudioContainer container);
// The container a file name asks for: .wav, .flac, .ogg or .oga (Vorbis),
// .opus (any case). A suffix of another kind of file (.mp3, .aiff, .mid,
// .png, ...) throws std::invalid_argument with one line: "out.mp3: cannot
// write .mp3 audio; the suffixes written are ...". WAV for any other name,
// one with no suffix, and "-" (standard output).
AudioContainer audioContainerOf(const std::string &path);

struct AudioOptions {
  std::string soundfont = defaultSoundfont;
  int sampleRate = 44100;                     // FluidSynth's range: 8000 to 96000
  double gain = 0.2;                          // FluidSynth's master gain, 0 to 10
  SampleFormat format = SampleFormat::Pcm16;  // of WAV and FLAC; the lossy ones choose their own
  AudioContainer container = AudioContainer::Wav;
  // Of the lossy ones: 0 (largest, best) to 1 (smallest); below 0,
  // libsndfile's own default.
  double compression = -1;
  // Sound after the last message, so that releases and reverb die away.
  double tailSeconds = 2.0;
};

// Throws std::invalid_argument with one line naming the option:
// "--rate: expected a sample rate 8000-96000, got 5"; so too a sample format
// or rate that the container cannot hold (FLAC has no float samples, Opus
// only 8, 12, 16, 24 and 48 kHz).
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

// An audio file in the options' container written block by block on an
// output opened seekable (libsndfile goes back for the header). A WAV file
// is RIFF/WAVE, switched to RF64 by libsndfile once the data passes 4 GiB,
// where the RIFF sizes would wrap; WAV and FLAC hold 16-bit or 24-bit PCM
// (clipped), WAV also 32-bit float; Vorbis and Opus are stereo at their
// default quality. Errors throw OutputError: "PATH: cannot write: REASON".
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

// A started session played into a synthesizer and written to out as audio
// in the options' container, a block at a time as the session runs, so that
// memory does not grow with the music; the sound ends with the tail. The
// caller checks the outcome and commits the output.
struct AudioOutcome {
  size_t messages = 0;
  size_t overruns = 0;  // messages lost to the library's full buffers
  std::string failure;  // the session's, when a data error stopped it
};
AudioOutcome renderSessionAudio(Session &session, int ports, Output &out,
                                const AudioOptions &options);

// The whole file at once, through the output layer (for tests and small
// callers).
void writeWav(const std::string &path, const std::vector<MidiMessage> &messages,
              uint64_t durationUsec, const AudioOptions &options);

// What an audio file holds, read back through libsndfile for summaries and
// tests.
struct WavInfo {
  int sampleRate = 0;
  int channels = 0;
  std::string container;  // containerName's, or "RF64"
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
