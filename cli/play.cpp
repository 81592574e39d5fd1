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
  bool rateGiven = false;
  MidiPlayArgs midi;
};

// The audio is made and written as the session runs, a block at a time, so
// memory does not grow with the music.
void playWav(const PlayArgs &a, const host::RenderOptions &options) {
  const std::string &file = a.files[0];
  host::AudioOptions audio = a.audio;
  audio.format = a.sampleFormat == "24"      ? host::SampleFormat::Pcm24
                 : a.sampleFormat == "float" ? host::SampleFormat::Float
                                             : host::SampleFormat::Pcm16;
  host::checkOutputNotInput(a.wav, {file, audio.soundfont});
  // The kinds we make ourselves, named with the command that makes them;
  // audioContainerOf refuses the other kinds of audio.
  const std::string name = host::printable(a.wav);
  refuseOtherSuffix(
      a.wav, "--wav writes audio",
      {{{".mid", ".midi"}, "a Standard MIDI File", "kelvora render FILE -o " + name},
       {{".svg", ".png", ".html", ".htm"}, "a picture", "kelvora roll FILE -o " + name},
       {{".kv"}, "sequence data", "kelvora build -o " + name + " FILE.mid"}});
  audio.container = host::audioContainerOf(a.wav);
  // Opus has no 44.1 kHz: unless a rate is asked for, its own 48 kHz.
  if (audio.container == host::AudioContainer::OggOpus && !a.rateGiven) audio.sampleRate = 48000;
  host::checkAudioOptions(audio);
  host::checkSoundfont(audio.soundfont);
  host::Output out(a.wav, {.seekable = true, .maxBytes = options.maxBytes});
  host::Playable in = host::readPlayable(file);
  host::Session session(in.image, options);
  session.start();
  host::AudioOutcome done = host::renderSessionAudio(session, options.ports, out, audio);
  const size_t messages = done.messages;
  if (done.overruns != 0)
    throw std::runtime_error(file + ": " + std::to_string(done.overruns) +
                             " messages lost to full output buffers");
  if (!done.failure.empty()) throw std::runtime_error(file + ": " + done.failure);
  out.commit();
  if (!quiet())
    std::fprintf(out.toStandardOutput() ? stderr : stdout,
                 "%s: %s of music + %.1f s tail, %d Hz stereo, %zu messages\n",
                 host::printable(a.wav).c_str(), host::seconds(session.endUsec()).c_str(),
                 audio.tailSeconds, audio.sampleRate, messages);
}

void addAudioOptions(CLI::App *cmd, PlayArgs &a) {
  auto *wav = cmd->add_option("--wav", a.wav,
                              "render audio through FluidSynth to this file instead, faster than "
                              "real time: WAV, FLAC, Ogg Vorbis or Opus by its suffix (.wav, "
                              ".flac, .ogg, .opus; none: WAV)");
  cmd->add_option("--soundfont", a.audio.soundfont, "SF2 soundfont for --wav")
      ->capture_default_str()
      ->needs(wav);
  cmd->add_option("--rate", a.audio.sampleRate, "sample rate of --wav, 8000-96000 Hz")
      ->capture_default_str()
      ->check(wholeNumber("a sample rate", 8000, 96000))
      ->needs(wav);
  cmd->add_option("--gain", a.audio.gain, "synthesizer gain of --wav, 0-10")
      ->capture_default_str()
      ->check(decimalNumber("a gain", 0, 10))
      ->needs(wav);
  cmd->add_option("--sample-format", a.sampleFormat, "samples of --wav: 16, 24 or float")
      ->capture_default_str()
      ->needs(wav)
      ->check(oneOf({"16", "24", "float"}));
}

void refuseMismatches(CLI::App *cmd, const PlayArgs &a) {
  if (cmd->count("--virtual") != 0 && a.midi.virtualName.empty())
    throw CLI::ValidationError("--virtual", "needs a port name");
  if (!a.wav.empty() && a.files.size() > 1)
    throw CLI::ValidationError(
        "--wav", "renders one FILE, and " + std::to_string(a.files.size()) + " were given");
  refuseTogether(cmd, "--delay", "--wav", "is a pause between files played to a MIDI port");
}

}  // namespace

void addPlayCommand(CLI::App &app) {
  auto *cmd = app.add_subcommand(
      "play",
      "Play a block or song in real time to an ALSA or JACK MIDI port, or to an audio file");
  auto args = std::make_shared<PlayArgs>();
  auto options = std::make_shared<host::RenderOptions>();
  cmd->add_option("FILE", args->files,
                  "sequence-data file, or a MIDI file: SMF, RIFF MIDI, MUS, XMI (built in memory); "
                  "several play in turn");
  addRenderOptions(cmd, *options);
  addMidiPlayOptions(cmd, args->midi);
  addAudioOptions(cmd, *args);
  cmd->callback([cmd, args, options] {
    // play's -v is its own, so the common check does not see it.
    if (args->midi.verbose && quiet()) throw quietAndVerbose();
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
    refuseMismatches(cmd, *args);
    host::checkRenderOptions(*options);
    args->rateGiven = cmd->count("--rate") != 0;
    if (!args->wav.empty())
      playWav(*args, *options);
    else
      playToMidi(args->files, *options, args->midi);
  });
}

}  // namespace kelvora::cli
