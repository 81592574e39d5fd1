// kelvora play FILE (--song N | --block N): plays in real time to a MIDI port
// of ALSA or JACK (play_midi.cpp), the library ticking at its interval on the
// wall clock; or, with --wav, renders the same playback to audio through
// FluidSynth as fast as the machine allows.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/play_midi.h"
#include "host/builder/playable.h"
#include "host/formats/inspect.h"
#include "host/io/output.h"
#include "host/io/text.h"
#include "host/outputs/fluid_out.h"
#include "host/render/render.h"

namespace kelvora::cli {

namespace {

struct PlayArgs {
  std::vector<std::string> files;
  std::string wav;
  host::AudioOptions audio;
  std::string sampleFormat = "16";
  MidiPlayArgs midi;
};

// The audio is made and written as the session runs, a block at a time, so
// memory does not grow with the music.
void playWav(const PlayArgs &args, const host::RenderOptions &options) {
  struct {
    const std::string &file, &wav;
    const host::AudioOptions &audio;
    const std::string &sampleFormat;
  } a{args.files[0], args.wav, args.audio, args.sampleFormat};
  host::AudioOptions audio = a.audio;
  audio.format = a.sampleFormat == "24"      ? host::SampleFormat::Pcm24
                 : a.sampleFormat == "float" ? host::SampleFormat::Float
                                             : host::SampleFormat::Pcm16;
  host::checkAudioOptions(audio);
  host::checkOutputNotInput(a.wav, {a.file, audio.soundfont});
  host::checkSoundfont(audio.soundfont);
  host::Output out(a.wav, {.seekable = true});
  host::Playable in = host::readPlayable(a.file);
  host::Session session(in.image, options);
  session.start();
  host::WavWriter wav(out, audio);
  host::Synthesizer synth(audio, options.ports,
                          [&wav](const float *f, size_t n) { wav.write(f, n); });
  size_t messages = 0;
  // Each call's messages go to the synthesizer as the call returns; the
  // driver gathers none.
  for (const host::MidiMessage &m : session.take()) {
    synth.play(m);
    ++messages;
  }
  session.setSink([&](const host::MidiMessage &m) {
    synth.play(m);
    ++messages;
  });
  session.run(UINT64_MAX);
  if (session.driver().overruns() != 0)
    throw std::runtime_error(a.file + ": " + std::to_string(session.driver().overruns()) +
                             " messages lost to full output buffers");
  if (!session.failure().empty()) throw std::runtime_error(a.file + ": " + session.failure());
  synth.finish(session.endUsec());
  wav.finish();
  out.commit();
  if (!quiet())
    std::fprintf(out.toStandardOutput() ? stderr : stdout,
                 "%s: %s of music + %.1f s tail, %d Hz stereo, %zu messages\n", a.wav.c_str(),
                 host::seconds(session.endUsec()).c_str(), audio.tailSeconds, audio.sampleRate,
                 messages);
}

}  // namespace

void addPlayCommand(CLI::App &app) {
  auto *cmd = app.add_subcommand(
      "play", "Play a block or song in real time to an ALSA or JACK MIDI port, or to a WAV file");
  auto args = std::make_shared<PlayArgs>();
  auto options = std::make_shared<host::RenderOptions>();
  cmd->add_option("FILE", args->files,
                  "sequence-data file, or a MIDI file: SMF, RIFF MIDI, MUS, XMI (built in memory); "
                  "several play in turn");
  addRenderOptions(cmd, *options);
  addMidiPlayOptions(cmd, args->midi);
  auto *wav = cmd->add_option("--wav", args->wav,
                              "render audio through FluidSynth to this WAV file instead, faster "
                              "than real time");
  cmd->add_option("--soundfont", args->audio.soundfont, "SF2 soundfont for --wav")
      ->capture_default_str()
      ->needs(wav);
  cmd->add_option("--rate", args->audio.sampleRate, "sample rate of --wav, 8000-96000 Hz")
      ->capture_default_str()
      ->check(wholeNumber("a sample rate", 8000, 96000))
      ->needs(wav);
  cmd->add_option("--gain", args->audio.gain, "synthesizer gain of --wav, 0-10")
      ->capture_default_str()
      ->check(decimalNumber("a gain", 0, 10))
      ->needs(wav);
  cmd->add_option("--sample-format", args->sampleFormat, "samples of --wav: 16, 24 or float")
      ->capture_default_str()
      ->needs(wav)
      ->check([](const std::string &v) {
        return v == "16" || v == "24" || v == "float" ? std::string()
                                                      : "expected 16, 24 or float, got " + v;
      });
  cmd->callback([cmd, args, options] {
    refuseTogether(cmd, "--list-ports", "--port",
                   "lists the ports and plays nothing, --port names one to play to: give one of "
                   "them");
    refuseTogether(cmd, "--list-ports", "--virtual",
                   "lists the ports and plays nothing, --virtual opens one to play to: give one "
                   "of them");
    if (args->midi.listPorts) {
      listMidiPorts(args->midi);
      return;
    }
    if (args->files.empty()) throw CLI::RequiredError("FILE");
    requireTarget(cmd, args->files);
    refuseTogether(cmd, "--port", "--wav",
                   "plays to a MIDI port, --wav renders to a file: give one of them");
    refuseTogether(cmd, "--virtual", "--wav",
                   "opens a MIDI port, --wav renders to a file: give one of them");
    if (cmd->count("--virtual") != 0 && args->midi.virtualName.empty())
      throw CLI::ValidationError("--virtual", "needs a port name");
    if (!args->wav.empty() && args->files.size() > 1)
      throw CLI::ValidationError(
          "--wav", "renders one FILE, and " + std::to_string(args->files.size()) + " were given");
    refuseTogether(cmd, "--delay", "--wav", "is a pause between files played to a MIDI port");
    host::checkRenderOptions(*options);
    if (!args->wav.empty())
      playWav(*args, *options);
    else
      playToMidi(args->files, *options, args->midi);
  });
}

}  // namespace kelvora::cli
