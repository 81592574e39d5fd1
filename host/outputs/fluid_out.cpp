// The command's half of the audio output: the options, the timing of
// samples and the output layer. FluidSynth and libsndfile are in the outputs
// module (host/outputs/module/fluid.cpp), loaded when sound is first made.
#include "host/outputs/fluid_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "host/io/text.h"
#include "host/outputs/outputs.h"

namespace kelvora::host {

namespace {

size_t frameAt(uint64_t usec, int rate) {
  return static_cast<size_t>(usec * static_cast<uint64_t>(rate) / 1000000u);
}

}  // namespace

size_t audioFrames(uint64_t durationUsec, const AudioOptions &options) {
  return frameAt(durationUsec, options.sampleRate) +
         static_cast<size_t>(std::llround(options.tailSeconds * options.sampleRate));
}

void checkAudioOptions(const AudioOptions &o) {
  if (o.sampleRate < 8000 || o.sampleRate > 96000)
    throw std::invalid_argument("--rate: expected a sample rate 8000-96000, got " +
                                std::to_string(o.sampleRate));
  if (!(o.gain >= 0.0 && o.gain <= 10.0)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", o.gain);
    throw std::invalid_argument(std::string("--gain: expected a gain 0-10, got ") + text);
  }
}

void checkSoundfont(const std::string &path) {
  // A file that cannot be opened is said for what it is, not as "not a
  // soundfont".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw FileError(path,
                    systemError(errno) + " (install fluid-soundfont-gm, or pass --soundfont)");
  ::close(fd);
  outputs().checkSoundfont(path);
}

Synthesizer::Synthesizer(const AudioOptions &options, int ports, AudioSink sink)
    : sink_(std::move(sink)), options_(options) {
  checkAudioOptions(options);
  engine_ = outputs().newSynth(options, ports);
  left_.resize(blockFrames);
  right_.resize(blockFrames);
  frames_.resize(2 * blockFrames);
}

Synthesizer::~Synthesizer() = default;

void Synthesizer::renderTo(size_t frame) {
  while (done_ < frame) {
    size_t n = std::min(frame - done_, blockFrames);
    engine_->render(left_.data(), right_.data(), n);
    for (size_t i = 0; i < n; ++i) {
      frames_[2 * i] = left_[i];
      frames_[2 * i + 1] = right_[i];
    }
    sink_(frames_.data(), n);
    done_ += n;
  }
}

void Synthesizer::play(const MidiMessage &message) {
  renderTo(frameAt(message.timeUsec, options_.sampleRate));
  engine_->play(message);
}

void Synthesizer::finish(uint64_t durationUsec) {
  renderTo(std::max(done_, audioFrames(durationUsec, options_)));
}

WavWriter::WavWriter(Output &out, const AudioOptions &options) : out_(out) {
  checkAudioOptions(options);
  if (!out.seekable()) throw OutputError(out.path(), "a WAV file needs a seekable output");
  int error = 0;
  std::string why;
  encoder_ = outputs().newWav(out.stream(), options, &error, &why);
  if (!encoder_) {
    if (error != 0) out.fail(error);
    throw OutputError(out.path(), "cannot write a WAV file: " + why);
  }
}

WavWriter::~WavWriter() = default;

void WavWriter::write(const float *interleaved, size_t frames) {
  bool whole = encoder_->write(interleaved, frames);
  if (!whole || encoder_->error() != 0) out_.fail(encoder_->error() != 0 ? encoder_->error() : EIO);
}

void WavWriter::finish() {
  std::string why = encoder_->close();
  if (encoder_->error() != 0) out_.fail(encoder_->error());
  if (!why.empty()) throw OutputError(out_.path(), "cannot write: " + why);
}

void writeWav(const std::string &path, const std::vector<MidiMessage> &messages,
              uint64_t durationUsec, const AudioOptions &options) {
  Output out(path, {.seekable = true});
  WavWriter wav(out, options);
  int ports = 1;
  for (const MidiMessage &m : messages) ports = std::max(ports, m.port + 1);
  Synthesizer synth(options, ports, [&wav](const float *f, size_t n) { wav.write(f, n); });
  for (const MidiMessage &m : messages) synth.play(m);
  synth.finish(durationUsec);
  wav.finish();
  out.commit();
}

WavInfo readWav(const std::string &path) { return outputs().readWav(path); }

}  // namespace kelvora::host
