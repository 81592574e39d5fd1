/*
 * Turns timed MIDI messages into interleaved 16-bit stereo through FluidSynth, and writes and
 * reads such sound as WAV files. A running frame count ties the synthesis together: each message
 * first has the sound before it rendered, then changes the synthesizer, and finishing renders the
 * remainder and the tail. Messages must therefore come in time order, with the finish last.
 * Finished blocks go to a sink, and the one-call form uses a sink that appends them to its result.
 */
#include "host/fluid_out.h"

#include <fluidsynth.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kelvora::host {

namespace {

struct SynthDeleter {
  void operator()(fluid_synth_t *s) const { delete_fluid_synth(s); }
};
struct SettingsDeleter {
  void operator()(fluid_settings_t *s) const { delete_fluid_settings(s); }
};

// Rounds down from the absolute time, so errors do not add up over a render: 1000 microseconds at
// 44100 Hz is 44.1, hence frame 44.
size_t frameAt(uint64_t usec, int rate) {
  return static_cast<size_t>(usec * static_cast<uint64_t>(rate) / 1000000u);
}

// One message into the synthesizer; port p uses channels 16p to 16p + 15.
void playMessage(fluid_synth_t *synth, const MidiMessage &m) {
  const MessageBytes &b = m.bytes;
  if (m.exclusive()) {
    // FluidSynth wants the body without 0xF0 and 0xF7. The six bytes F0 7E 7F 09 01 F7 give n = 5,
    // then 4; a body stored without its 0xF7 keeps all its bytes.
    size_t n = b.size() - 1;
    if (n > 0 && b.back() == 0xF7) --n;
    if (n > 0)
      fluid_synth_sysex(synth, reinterpret_cast<const char *>(b.data() + 1), static_cast<int>(n),
                        nullptr, nullptr, nullptr, 0);
    return;
  }
  // Port 2, channel 3 becomes channel 35. The data bytes below default to 0 when the message is
  // too short to have them.
  int ch = m.port * 16 + (b[0] & 0x0F);
  int d1 = b.size() > 1 ? b[1] : 0;
  int d2 = b.size() > 2 ? b[2] : 0;
  switch (b[0] & 0xF0) {
    case 0x80:
      fluid_synth_noteoff(synth, ch, d1);
      break;
    case 0x90:
      fluid_synth_noteon(synth, ch, d1, d2);
      break;  // velocity 0 is a note off
    case 0xA0:
      fluid_synth_key_pressure(synth, ch, d1, d2);
      break;
    case 0xB0:
      fluid_synth_cc(synth, ch, d1, d2);
      break;
    case 0xC0:
      fluid_synth_program_change(synth, ch, d1);
      break;
    case 0xD0:
      fluid_synth_channel_pressure(synth, ch, d1);
      break;
    case 0xE0:
      // The low seven bits come first: data bytes 0x00 and 0x40 give 8192, the centre of the
      // 14-bit range.
      fluid_synth_pitch_bend(synth, ch, d1 | (d2 << 7));
      break;
    default:
      break;
  }
}

void quietFluid() {
  // FluidSynth reports missing presets and failed loads on standard error;
  // the calls' results tell us the same, and we say it in one line.
  static bool done = false;
  // The log functions belong to the whole process, not to one synthesizer, so setting them once is
  // enough.
  if (done) return;
  done = true;
  for (int level : {FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
    fluid_set_log_function(level, nullptr, nullptr);
}

void put16(std::ofstream &out, uint16_t v) {
  char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out.write(b, 2);
}
// Least significant byte first, as RIFF requires, whatever the host's own order: 0x01020304 is
// written as 04 03 02 01.
void put32(std::ofstream &out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.write(b, 4);
}
uint32_t get32(const uint8_t *p) {
  // The top byte is made unsigned before its shift, because a value of 128 or more shifted by 24
  // does not fit an int.
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// The duration is rounded down just as message times are, the tail to the nearest frame. One
// second at 44100 Hz with a tail of 2.0 gives 44100 + 88200 = 132300 frames.
size_t audioFrames(uint64_t durationUsec, const AudioOptions &options) {
  return frameAt(durationUsec, options.sampleRate) +
         static_cast<size_t>(std::llround(options.tailSeconds * options.sampleRate));
}

// The order of the members matters: they are destroyed in reverse, so the synthesizer goes before
// the settings it was created from.
struct Synthesizer::Impl {
  std::unique_ptr<fluid_settings_t, SettingsDeleter> settings;
  std::unique_ptr<fluid_synth_t, SynthDeleter> synth;
  std::vector<int16_t> block;
};

Synthesizer::Synthesizer(const AudioOptions &options, int ports, AudioSink sink)
    : impl_(std::make_unique<Impl>()),
      sink_(std::move(sink)),
      sampleRate_(options.sampleRate),
      tailSeconds_(options.tailSeconds) {
  quietFluid();
  ports = std::clamp(ports, 1, 16);
  // Tested first: a file that is no soundfont makes the loader print its own
  // complaints before it fails.
  if (!fluid_is_soundfont(options.soundfont.c_str()))
    throw std::runtime_error(options.soundfont +
                             ": not a soundfont (install fluid-soundfont-gm, or pass --soundfont)");
  impl_->settings.reset(new_fluid_settings());
  if (!impl_->settings) throw std::runtime_error("FluidSynth: cannot create its settings");
  fluid_settings_setnum(impl_->settings.get(), "synth.sample-rate", options.sampleRate);
  // Sixteen channels per port, matching the channel numbers playMessage computes. Both settings
  // have to be in place before the synthesizer is created from them.
  fluid_settings_setint(impl_->settings.get(), "synth.midi-channels", 16 * ports);
  impl_->synth.reset(new_fluid_synth(impl_->settings.get()));
  if (!impl_->synth) throw std::runtime_error("FluidSynth: cannot create a synthesizer");
  // The last argument makes the channels pick their presets anew from the loaded font.
  if (fluid_synth_sfload(impl_->synth.get(), options.soundfont.c_str(), 1) == FLUID_FAILED)
    throw std::runtime_error(options.soundfont +
                             ": cannot load the soundfont (install fluid-soundfont-gm, or pass "
                             "--soundfont)");
  impl_->block.resize(2 * blockFrames);
}

Synthesizer::~Synthesizer() = default;

// Renders from done_ up to frame in blocks of at most blockFrames. A target already reached
// renders nothing, so messages that fall on the same frame are applied one after another with no
// sound between them.
void Synthesizer::renderTo(size_t frame) {
  while (done_ < frame) {
    int n = static_cast<int>(std::min<size_t>(frame - done_, blockFrames));
    int16_t *at = impl_->block.data();
    // Both channels go to the same array, left from index 0 and right from index 1, each in steps
    // of 2, which interleaves them.
    fluid_synth_write_s16(impl_->synth.get(), n, at, 0, 2, at, 1, 2);
    // The block is overwritten by the next pass, so a sink must use or copy the samples before it
    // returns.
    if (sink_) sink_(at, static_cast<size_t>(n));
    done_ += static_cast<size_t>(n);
  }
}

// Rendering comes first: applied earlier, the message would already alter the sound that precedes
// its time.
void Synthesizer::play(const MidiMessage &m) {
  renderTo(frameAt(m.timeUsec, sampleRate_));
  playMessage(impl_->synth.get(), m);
}

void Synthesizer::finish(uint64_t durationUsec) {
  AudioOptions o;
  o.sampleRate = sampleRate_;
  o.tailSeconds = tailSeconds_;
  renderTo(audioFrames(durationUsec, o));
}

Audio synthesize(const std::vector<MidiMessage> &messages, uint64_t durationUsec,
                 const AudioOptions &options) {
  int ports = 1;
  // The highest port decides the channel count: a message on port 2 asks for 3 ports, or 48
  // channels. An empty list still gets one port.
  for (const MidiMessage &m : messages) ports = std::max(ports, m.port + 1);
  Audio audio;
  audio.sampleRate = options.sampleRate;
  audio.samples.reserve(audioFrames(durationUsec, options) * 2);
  Synthesizer synth(options, ports, [&audio](const int16_t *at, size_t frames) {
    audio.samples.insert(audio.samples.end(), at, at + 2 * frames);
  });
  for (const MidiMessage &m : messages) synth.play(m);
  synth.finish(durationUsec);
  return audio;
}

void writeWav(const std::string &path, const Audio &audio) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
  uint32_t data = static_cast<uint32_t>(audio.samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for the
  // data chunk's header make 36. For 132300 stereo frames, data is 529200 and this field 529236.
  put32(out, 36 + data);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 2);
  put32(out, static_cast<uint32_t>(audio.sampleRate));
  // Bytes per second: a frame is two samples of 2 bytes, so 44100 Hz gives 176400.
  put32(out, static_cast<uint32_t>(audio.sampleRate) * 4);
  put16(out, 4);
  put16(out, 16);
  out.write("data", 4);
  put32(out, data);
  for (int16_t s : audio.samples) put16(out, static_cast<uint16_t>(s));
  // A stream error persists once set, so this one test after the flush also catches a failure in
  // an earlier write.
  if (!out.flush()) throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
}

// Walks the chunks in file order and returns at the first data chunk, so the format chunk has to
// come before it. Other chunks are stepped over.
WavInfo readWav(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    throw std::runtime_error(path + ": not a WAV file");
  WavInfo info;
  bool haveFormat = false;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size = get32(bytes.data() + at + 4);
    size_t body = at + 8;
    // The loop condition guarantees body is within the file, so the subtraction cannot wrap, as
    // adding a huge size to body might on a 32-bit size_t.
    if (size > bytes.size() - body) throw std::runtime_error(path + ": chunk runs past the end");
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      if (get16(bytes.data() + body) != 1) throw std::runtime_error(path + ": not PCM");
      info.channels = get16(bytes.data() + body + 2);
      info.sampleRate = static_cast<int>(get32(bytes.data() + body + 4));
      info.bitsPerSample = get16(bytes.data() + body + 14);
      haveFormat = true;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      if (!haveFormat || info.bitsPerSample != 16 || info.channels < 1)
        throw std::runtime_error(path + ": not 16-bit PCM");
      size_t samples = size / 2;
      info.frames = samples / static_cast<size_t>(info.channels);
      double sum = 0;
      for (size_t i = 0; i < samples; ++i) {
        // Widened to int, so that the magnitude of -32768 can be represented.
        int v = static_cast<int16_t>(get16(bytes.data() + body + 2 * i));
        info.peak = std::max(info.peak, std::abs(v));
        sum += static_cast<double>(v) * v;
      }
      // Covers the samples of all channels together; a file whose samples are all 16384 gives 0.5.
      // An empty data chunk gives 0 instead of a division by zero.
      info.rms = samples == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(samples)) / 32768.0;
      return info;
    }
    // Chunks start at even offsets, so an odd size is followed by a pad byte: a chunk at 12 with
    // size 5 puts the next at 20 + 5 + 1 = 26.
    at = body + size + (size & 1);
  }
  throw std::runtime_error(path + ": no data chunk");
}

}  // namespace kelvora::host
