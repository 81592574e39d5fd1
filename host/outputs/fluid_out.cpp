// The command's half of the audio output: the options, the timing of
// samples and the output layer. FluidSynth and libsndfile are in the outputs
// module (host/outputs/module/fluid.cpp), loaded when sound is first made.
#include "host/outputs/fluid_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "host/io/text.h"
#include "host/outputs/outputs.h"

namespace kelvora::host {

namespace {

// The first frame count for a time, rounded down: 500000 usec at 44100 Hz is frame 22050. Taken
// from the absolute time, so rounding does not add up from message to message.
size_t frameAt(uint64_t usec, int rate) {
  return static_cast<size_t>(usec * static_cast<uint64_t>(rate) / 1000000u);
}

}  // namespace

// The tail is rounded to the nearest frame and added to the duration: 1 s with a tail of 0.5 s at
// 44100 Hz gives 44100 + 22050 = 66150 frames.
size_t audioFrames(uint64_t durationUsec, const AudioOptions &options) {
  return frameAt(durationUsec, options.sampleRate) +
         static_cast<size_t>(std::llround(options.tailSeconds * options.sampleRate));
}

const char *containerName(AudioContainer c) {
  switch (c) {
    case AudioContainer::Flac:
      return "FLAC";
    case AudioContainer::OggVorbis:
      return "Ogg Vorbis";
    case AudioContainer::OggOpus:
      return "Ogg Opus";
    default:
      return "WAV";
  }
}

AudioContainer audioContainerOf(const std::string &path) {
  if (path == "-") return AudioContainer::Wav;
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot counts only inside the last path component and not as its first character: "out.d/take"
  // and "dir/.flac" both have no suffix here.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return AudioContainer::Wav;  // no suffix (a leading dot names no kind)
  // Only this copy is put in lower case for the comparisons; the refusal below quotes the suffix
  // as the user typed it.
  std::string suffix = path.substr(dot);
  for (char &c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (suffix == ".wav") return AudioContainer::Wav;
  if (suffix == ".flac") return AudioContainer::Flac;
  if (suffix == ".ogg" || suffix == ".oga") return AudioContainer::OggVorbis;
  if (suffix == ".opus") return AudioContainer::OggOpus;
  // A suffix that names another kind of file - audio libsndfile does not
  // write for us, or one of our own kinds - is a mistake in the name; any
  // other (take.1, out.tmp) names no kind, and the file is a WAV file.
  static const char *const others[] = {".mp3",  ".mp2", ".m4a", ".aac",  ".wma", ".aif",  ".aiff",
                                       ".aifc", ".au",  ".caf", ".w64",  ".mka", ".webm", ".mid",
                                       ".midi", ".rmi", ".kar", ".mus",  ".xmi", ".kv",   ".song",
                                       ".sf2",  ".png", ".svg", ".html", ".htm"};
  for (const char *other : others)
    if (suffix == other)
      throw std::invalid_argument(path + ": cannot write " + path.substr(dot) +
                                  " audio; the suffixes written are .wav, .flac, .ogg (Vorbis) "
                                  "and .opus");
  return AudioContainer::Wav;
}

void checkAudioOptions(const AudioOptions &o) {
  if (o.sampleRate < 8000 || o.sampleRate > 96000)
    throw std::invalid_argument("--rate: expected a sample rate 8000-96000, got " +
                                std::to_string(o.sampleRate));
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(o.gain >= 0.0 && o.gain <= 10.0)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", o.gain);
    throw std::invalid_argument(std::string("--gain: expected a gain 0-10, got ") + text);
  }
  if (o.container == AudioContainer::Flac && o.format == SampleFormat::Float)
    throw std::invalid_argument("--sample-format: FLAC holds 16 or 24-bit samples, not float");
  if (o.container == AudioContainer::OggOpus) {
    const int rates[] = {8000, 12000, 16000, 24000, 48000};
    if (std::find(std::begin(rates), std::end(rates), o.sampleRate) == std::end(rates))
      throw std::invalid_argument("--rate: Opus takes 8000, 12000, 16000, 24000 or 48000 Hz, got " +
                                  std::to_string(o.sampleRate));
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

// The options are checked before the engine is made from them. The buffers hold one block: a plane
// for each channel, and frames_ twice as long for the interleaved pair.
Synthesizer::Synthesizer(const AudioOptions &options, int ports, AudioSink sink)
    : sink_(std::move(sink)), options_(options) {
  checkAudioOptions(options);
  engine_ = outputs().newSynth(options, ports);
  left_.resize(blockFrames);
  right_.resize(blockFrames);
  frames_.resize(2 * blockFrames);
}

Synthesizer::~Synthesizer() = default;

// Renders from done_ up to frame, at most a block at a time, and hands each block to the sink.
// Were a block 64 frames, 150 frames would go out as 64, 64 and 22. A frame already passed renders
// nothing.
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

// The sound before the message is rendered first, so the message takes effect at its own frame.
// Messages must come in time order: one with an earlier time is played at the current position.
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
  // Bytes of one stereo frame: 4 for 16-bit samples, 6 for 24-bit and 8 for float. write() charges
  // by this size whatever the container, so a compressed file is counted as its uncompressed
  // samples.
  frameBytes_ = 2 * (options.format == SampleFormat::Pcm16   ? 2
                     : options.format == SampleFormat::Pcm24 ? 3
                                                             : 4);
  out.charge(80);  // the header, at most (RF64 included)
  int error = 0;
  std::string why;
  encoder_ = outputs().newWav(out.stream(), options, &error, &why);
  // An error number goes out as a system error through fail(), which does not return; without one,
  // the encoder's own explanation is used.
  if (!encoder_) {
    if (error != 0) out.fail(error);
    throw OutputError(out.path(), std::string("cannot write a ") +
                                      containerName(options.container) + " file: " + why);
  }
}

WavWriter::~WavWriter() = default;

// The frames are charged before they are encoded, so a refusal comes before the encoder sees them.
// EIO stands in when the encoder reports a short write but no error number.
void WavWriter::write(const float *interleaved, size_t frames) {
  out_.charge(uint64_t{frames} * frameBytes_);
  bool whole = encoder_->write(interleaved, frames);
  if (!whole || encoder_->error() != 0) out_.fail(encoder_->error() != 0 ? encoder_->error() : EIO);
}

// Closing comes first, as errors it raises are read afterwards; an error number takes precedence
// over the text. The output is not committed here.
void WavWriter::finish() {
  std::string why = encoder_->close();
  if (encoder_->error() != 0) out_.fail(encoder_->error());
  if (!why.empty()) throw OutputError(out_.path(), "cannot write: " + why);
}

// Renders a session into out and leaves the commit to the caller. The writer is declared before
// the synthesizer because the synthesizer's sink refers to it, and locals are destroyed in reverse
// order.
AudioOutcome renderSessionAudio(Session &session, int ports, Output &out,
                                const AudioOptions &options) {
  WavWriter writer(out, options);
  Synthesizer synth(options, ports, [&writer](const float *f, size_t n) { writer.write(f, n); });
  AudioOutcome outcome;
  auto play = [&](const MidiMessage &m) {
    synth.play(m);
    ++outcome.messages;
  };
  // What the start wrote, then each call's messages as the call returns:
  // the driver gathers none.
  for (const MidiMessage &m : session.take()) play(m);
  session.setSink(play);
  session.run(UINT64_MAX);
  // play refers to locals of this function, so the session must not keep it after the return.
  session.setSink({});
  outcome.overruns = session.driver().overruns();
  outcome.failure = session.failure();
  // The synthesizer finishes first: its remaining frames and the tail still pass through the
  // writer, which must be open for them.
  synth.finish(session.endUsec());
  writer.finish();
  return outcome;
}

void writeWav(const std::string &path, const std::vector<MidiMessage> &messages,
              uint64_t durationUsec, const AudioOptions &options) {
  Output out(path, {.seekable = true});
  WavWriter wav(out, options);
  int ports = 1;
  // Ports count from 0, so the highest one plus 1 is needed: messages on ports 0 and 2 ask for 3.
  // An empty list still gets one port.
  for (const MidiMessage &m : messages) ports = std::max(ports, m.port + 1);
  Synthesizer synth(options, ports, [&wav](const float *f, size_t n) { wav.write(f, n); });
  for (const MidiMessage &m : messages) synth.play(m);
  synth.finish(durationUsec);
  wav.finish();
  // Comes last, once the encoder is closed. If anything above throws, the destructor of out
  // discards the temporary file and an existing file at path stays as it was.
  out.commit();
}

WavInfo readWav(const std::string &path) { return outputs().readWav(path); }

}  // namespace kelvora::host
