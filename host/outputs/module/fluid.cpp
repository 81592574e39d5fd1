// Sound through FluidSynth and WAV files through libsndfile: the module's
// half of host/outputs/fluid_out.h.
#include <fluidsynth.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "host/outputs/module/module.h"

namespace kelvora::host {

namespace {

// Turns MIDI messages into sound with FluidSynth, and float samples into audio files with
// libsndfile. FluidEngine loads a soundfont once, then takes play() and render() calls in turn, a
// message shaping the sound rendered after it. SndEncoder has to be opened before it is written
// to, and closed to complete the file; its bytes pass through the v callbacks to the caller's
// stream, which leave the errno of a failed write in the shared VirtualFile for error() to return.
// Reading a file back for its summary is separate and opens the path directly.
struct SynthDeleter {
  void operator()(fluid_synth_t *s) const { delete_fluid_synth(s); }
};
struct SettingsDeleter {
  void operator()(fluid_settings_t *s) const { delete_fluid_settings(s); }
};

// One message into the synthesizer; port p uses channels 16p to 16p + 15.
void play(fluid_synth_t *synth, const MidiMessage &m) {
  const MessageBytes &b = m.bytes;
  if (m.exclusive()) {
    // FluidSynth takes the data without the F0 and F7 around it: F0 7E 7F 09 01 F7 has size 6, so
    // n goes from 5 to 4 and 7E 7F 09 01 is passed. F0 F7 alone leaves n at 0 and nothing is sent.
    size_t n = b.size() - 1;
    if (n > 0 && b.back() == 0xF7) --n;
    if (n > 0)
      fluid_synth_sysex(synth, reinterpret_cast<const char *>(b.data() + 1), static_cast<int>(n),
                        nullptr, nullptr, nullptr, 0);
    return;
  }
  // Status 0x93 on port 1 gives 16 + 3, channel 19.
  int ch = m.port * 16 + (b[0] & 0x0F);
  // A data byte the message lacks counts as 0, so a short message is not read past its end.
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
      // The bend is 14 bits, low seven first: d1 = 0 and d2 = 64 give 8192, the centre.
      fluid_synth_pitch_bend(synth, ch, d1 | (d2 << 7));
      break;
    // System messages other than exclusive ones end up here and make no change to the synthesizer.
    default:
      break;
  }
}

void quietFluid() {
  // FluidSynth reports missing presets and failed loads on standard error;
  // the calls' results tell us the same, and we say it in one line.
  static bool done = false;
  if (done) return;
  done = true;
  // A null handler makes FluidSynth drop that level's messages.
  for (int level : {FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
    fluid_set_log_function(level, nullptr, nullptr);
}

void soundfontLoads(const std::string &path) {
  quietFluid();
  // Tested first: a file that is no soundfont makes the loader print its own
  // complaints before it fails.
  if (!fluid_is_soundfont(path.c_str()))
    throw std::runtime_error(path +
                             ": not a soundfont (install fluid-soundfont-gm, or pass --soundfont)");
}

// Each failure in the constructor throws, and the two unique_ptrs then release whatever was
// already created.
class FluidEngine final : public SynthEngine {
 public:
  FluidEngine(const AudioOptions &options, int ports) {
    soundfontLoads(options.soundfont);
    settings_.reset(new_fluid_settings());
    if (!settings_) throw std::runtime_error("FluidSynth: cannot create its settings");
    // The settings are filled in before new_fluid_synth, which fixes the channel count from them
    // when it creates the synthesizer.
    fluid_settings_setnum(settings_.get(), "synth.sample-rate", options.sampleRate);
    fluid_settings_setnum(settings_.get(), "synth.gain", options.gain);
    // Clamped to 16 to 256 channels: ports = 0 still gives 16, and ports = 3 gives 48.
    fluid_settings_setint(settings_.get(), "synth.midi-channels", 16 * std::clamp(ports, 1, 16));
    synth_.reset(new_fluid_synth(settings_.get()));
    if (!synth_) throw std::runtime_error("FluidSynth: cannot create a synthesizer");
    // Loading can still fail after the earlier test, which does not load the file. The final 1
    // resets the presets, so that the channels pick up their instruments from this soundfont.
    if (fluid_synth_sfload(synth_.get(), options.soundfont.c_str(), 1) == FLUID_FAILED)
      throw std::runtime_error(options.soundfont +
                               ": cannot load the soundfont (install fluid-soundfont-gm, or pass "
                               "--soundfont)");
  }
  void play(const MidiMessage &message) override { kelvora::host::play(synth_.get(), message); }
  void render(float *left, float *right, size_t frames) override {
    // Left and right are separate arrays, each filled from offset 0 in steps of 1; interleaving is
    // left to the caller. Each call carries on from where the last one stopped.
    fluid_synth_write_float(synth_.get(), static_cast<int>(frames), left, 0, 1, right, 0, 1);
  }

 private:
  // Declared first, so that the synthesizer goes before its settings.
  std::unique_ptr<fluid_settings_t, SettingsDeleter> settings_;
  std::unique_ptr<fluid_synth_t, SynthDeleter> synth_;
};

// libsndfile writes through the output's stream, so that the output layer
// decides where the bytes go and a failed write keeps its errno.
struct VirtualFile {
  FILE *file = nullptr;
  // The errno of a failed write or seek, 0 while neither has failed. A write keeps an earlier
  // value, a seek replaces it.
  int error = 0;
};

sf_count_t vLength(void *user) {
  auto *v = static_cast<VirtualFile *>(user);
  // fstat sees only what has reached the file, so bytes still in the stream's buffer have to be
  // flushed or the length comes out short.
  std::fflush(v->file);
  struct stat st;
  return fstat(fileno(v->file), &st) == 0 ? static_cast<sf_count_t>(st.st_size) : -1;
}
sf_count_t vSeek(sf_count_t offset, int whence, void *user) {
  auto *v = static_cast<VirtualFile *>(user);
  if (fseeko(v->file, static_cast<off_t>(offset), whence) != 0) {
    v->error = errno;
    return -1;
  }
  return static_cast<sf_count_t>(ftello(v->file));
}
sf_count_t vRead(void *ptr, sf_count_t count, void *user) {
  auto *v = static_cast<VirtualFile *>(user);
  return static_cast<sf_count_t>(std::fread(ptr, 1, static_cast<size_t>(count), v->file));
}
sf_count_t vWrite(const void *ptr, sf_count_t count, void *user) {
  auto *v = static_cast<VirtualFile *>(user);
  size_t n = std::fwrite(ptr, 1, static_cast<size_t>(count), v->file);
  // The first error is kept, as later ones may only follow from it. EIO stands in when errno is 0,
  // since 0 here means that nothing failed.
  if (n != static_cast<size_t>(count) && v->error == 0) v->error = errno != 0 ? errno : EIO;
  return static_cast<sf_count_t>(n);
}
sf_count_t vTell(void *user) {
  return static_cast<sf_count_t>(ftello(static_cast<VirtualFile *>(user)->file));
}

int subtypeOf(SampleFormat f) {
  switch (f) {
    case SampleFormat::Pcm24:
      return SF_FORMAT_PCM_24;
    case SampleFormat::Float:
      return SF_FORMAT_FLOAT;
    default:
      return SF_FORMAT_PCM_16;
  }
}

// libsndfile holds the address of file_ from open() until sf_close, which may still write through
// it, so the encoder has to stay in place and the stream open until then. The stream itself is not
// closed here.
class SndEncoder final : public WavEncoder {
 public:
  explicit SndEncoder(FILE *stream) { file_.file = stream; }
  ~SndEncoder() override {
    if (sound_ != nullptr) sf_close(sound_);
  }
  // Empty, or libsndfile's reason for refusing.
  std::string open(const AudioOptions &options) {
    SF_VIRTUAL_IO io{vLength, vSeek, vRead, vWrite, vTell};
    SF_INFO info{};
    info.samplerate = options.sampleRate;
    info.channels = 2;
    switch (options.container) {
      case AudioContainer::Flac:
        info.format = SF_FORMAT_FLAC | subtypeOf(options.format);
        break;
      case AudioContainer::OggVorbis:
        info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        break;
      case AudioContainer::OggOpus:
        info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
        break;
      default:
        // WAV starts out as RF64 because the final length is not known yet and room for 64-bit
        // sizes has to be in the header from the start.
        info.format = SF_FORMAT_RF64 | subtypeOf(options.format);
        break;
    }
    // Refuses pairs the container cannot hold, such as FLAC with float samples, before anything is
    // written to the stream.
    if (!sf_format_check(&info)) return "libsndfile cannot write this kind of file here";
    sound_ = sf_open_virtual(&io, SFM_WRITE, &info, &file_);
    if (sound_ == nullptr) return sf_strerror(nullptr);
    // A plain WAV file unless the data passes 4 GiB: then libsndfile
    // completes it as RF64.
    if (options.container == AudioContainer::Wav)
      sf_command(sound_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Float samples beyond full scale clip rather than wrap in PCM.
    sf_command(sound_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    double level = options.compression;
    // Set before the first samples, since the encoder cannot change its level once it has begun
    // writing.
    if (level >= 0) sf_command(sound_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    return {};
  }
  bool write(const float *interleaved, size_t frames) override {
    // Counts are in frames, not samples: 4096 frames read 8192 floats. A short count returns
    // false, and error() then tells whether the stream was the cause.
    return sf_writef_float(sound_, interleaved, static_cast<sf_count_t>(frames)) ==
           static_cast<sf_count_t>(frames);
  }
  int error() const override { return file_.error; }
  std::string close() override {
    SNDFILE *sound = sound_;
    // Cleared before closing, so that the destructor does not close the same handle again, even
    // when sf_close reports an error.
    sound_ = nullptr;
    int result = sf_close(sound);
    return result == 0 ? std::string() : sf_error_number(result);
  }

 private:
  VirtualFile file_;
  SNDFILE *sound_ = nullptr;
};

}  // namespace

std::unique_ptr<SynthEngine> moduleNewSynth(const AudioOptions &options, int ports) {
  return std::make_unique<FluidEngine>(options, ports);
}

void moduleCheckSoundfont(const std::string &path) { soundfontLoads(path); }

// An empty why means success, and error is then left untouched. On failure, error is the stream's
// errno, or 0 when libsndfile itself refused.
std::unique_ptr<WavEncoder> moduleNewWav(FILE *stream, const AudioOptions &options, int *error,
                                         std::string *why) {
  auto encoder = std::make_unique<SndEncoder>(stream);
  *why = encoder->open(options);
  if (why->empty()) return encoder;
  *error = encoder->error();
  return nullptr;
}

WavInfo moduleReadWav(const std::string &path) {
  SF_INFO info{};
  SNDFILE *sound = sf_open(path.c_str(), SFM_READ, &info);
  if (sound == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
  WavInfo w;
  w.sampleRate = info.samplerate;
  w.channels = info.channels;
  w.rf64 = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64;
  switch (info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:  // what an RF64 file under 4 GiB reads back as
      w.container = "WAV";
      break;
    case SF_FORMAT_RF64:
      w.container = "RF64";
      break;
    case SF_FORMAT_FLAC:
      w.container = "FLAC";
      break;
    case SF_FORMAT_OGG:
      // Any Ogg subtype other than Opus is reported as Vorbis.
      w.container = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? "Ogg Opus" : "Ogg Vorbis";
      break;
    default:
      w.container = "other";
      break;
  }
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
      w.bitsPerSample = 16;
      break;
    case SF_FORMAT_PCM_24:
      w.bitsPerSample = 24;
      break;
    case SF_FORMAT_PCM_32:
      w.bitsPerSample = 32;
      break;
    case SF_FORMAT_FLOAT:
      w.bitsPerSample = 32;
      w.floating = true;
      break;
    // Vorbis and Opus have no fixed sample width, so bitsPerSample stays 0 for them.
    default:
      break;
  }
  std::vector<double> block(4096 * static_cast<size_t>(std::max(1, info.channels)));
  double sum = 0;
  size_t samples = 0;
  for (;;) {
    sf_count_t n = sf_readf_double(sound, block.data(), 4096);
    // Both the end of the file and a read error end the loop, so the figures cover the frames read
    // up to there.
    if (n <= 0) break;
    w.frames += static_cast<size_t>(n);
    size_t count = static_cast<size_t>(n) * static_cast<size_t>(info.channels);
    for (size_t i = 0; i < count; ++i) {
      // libsndfile scales integer samples to full scale 1 when reading doubles: a 16-bit -32768
      // arrives as -1.0 and gives a peak of 1.
      w.peak = std::max(w.peak, std::fabs(block[i]));
      sum += block[i] * block[i];
    }
    samples += count;
  }
  sf_close(sound);
  // The mean runs over the samples of all channels together: 1, 0, 0, 0 sum to 1, and the root of
  // 1/4 is 0.5. A file without samples gives 0 rather than 0/0.
  w.rms = samples == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(samples));
  return w;
}

}  // namespace kelvora::host
