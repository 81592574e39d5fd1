// kelvora play FILE (--song N | --block N): plays in real time to an ALSA
// MIDI port, the library ticking at its interval on the wall clock; or, with
// --wav, renders the same playback to audio through FluidSynth as fast as the
// machine allows.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "host/alsa_out.h"
#include "host/fluid_out.h"
#include "host/inspect.h"
#include "host/output.h"
#include "host/render.h"

namespace kelvora::cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

struct PlayArgs {
  std::string file;
  std::string port;
  bool listPorts = false;
  std::string wav;
  host::AudioOptions audio;
  std::string sampleFormat = "16";
};

void listPorts() {
  std::vector<std::string> names = host::listAlsaPorts();
  if (names.empty()) std::printf("no ALSA MIDI output ports\n");
  for (size_t i = 0; i < names.size(); ++i) std::printf("%zu: %s\n", i, names[i].c_str());
}

// The audio is made and written as the session runs, a block at a time, so
// memory does not grow with the music.
void playWav(const PlayArgs &a, const host::RenderOptions &options) {
  host::AudioOptions audio = a.audio;
  audio.ports = options.ports;
  audio.format = a.sampleFormat == "24"      ? host::SampleFormat::Pcm24
                 : a.sampleFormat == "float" ? host::SampleFormat::Float
                                             : host::SampleFormat::Pcm16;
  host::checkAudioOptions(audio);
  host::checkOutputNotInput(a.wav, {a.file});
  host::checkSoundfont(audio.soundfont);
  host::Output out(a.wav, {.seekable = true});
  std::vector<uint8_t> image = host::readFile(a.file);
  host::Session session(image, options);
  session.start();
  host::WavRender wav(out, audio);
  size_t messages = 0;
  // Each call's messages go to the synthesizer as the call returns; the
  // driver gathers none.
  for (const host::MidiMessage &m : session.take()) {
    wav.add(m);
    ++messages;
  }
  session.setSink([&](const host::MidiMessage &m) {
    wav.add(m);
    ++messages;
  });
  session.run(UINT64_MAX);
  if (session.driver().overruns() != 0)
    throw std::runtime_error(a.file + ": " + std::to_string(session.driver().overruns()) +
                             " messages lost to full output buffers");
  if (!session.failure().empty()) throw std::runtime_error(a.file + ": " + session.failure());
  wav.finish(session.endUsec());
  out.commit();
  std::fprintf(out.toStandardOutput() ? stderr : stdout,
               "%s: %.3f s of music + %.1f s tail, %d Hz stereo, %zu messages\n", a.wav.c_str(),
               static_cast<double>(session.endUsec()) / 1e6, audio.tailSeconds, audio.sampleRate,
               messages);
}

// The library's tick on the wall clock: tick k happens k intervals after the
// start, and what it wrote goes out at once.
void playAlsa(const PlayArgs &a, const host::RenderOptions &options) {
  host::AlsaOut out(a.port);  // fails first, before anything plays
  std::vector<uint8_t> image = host::readFile(a.file);
  host::Session session(image, options);
  session.start();
  std::printf("playing %s on %s (Ctrl-C stops)\n", a.file.c_str(), out.portName().c_str());
  std::fflush(stdout);
  interrupted = 0;
  auto previous = std::signal(SIGINT, onInterrupt);
  auto begin = std::chrono::steady_clock::now();
  // Every output port of the library goes to the one ALSA port.
  bool stopped = host::playInRealTime(
      session, [&](const host::MidiMessage &m) { out.send(m); },
      [&](uint64_t usec) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(usec));
      },
      interrupted);
  std::signal(SIGINT, previous);
  if (!session.failure().empty()) throw std::runtime_error(a.file + ": " + session.failure());
  if (stopped) throw CLI::RuntimeError(130);
}

}  // namespace

void addPlayCommand(CLI::App &app) {
  auto *cmd = app.add_subcommand(
      "play", "Play a block or song in real time to an ALSA MIDI port, or to a WAV file");
  auto args = std::make_shared<PlayArgs>();
  auto options = std::make_shared<host::RenderOptions>();
  cmd->add_option("FILE", args->file, "sequence-data file");
  addRenderOptions(cmd, *options);
  cmd->add_option("--port", args->port, "ALSA output port: its number or part of its name");
  cmd->add_flag("--list-ports", args->listPorts, "list the ALSA MIDI output ports and exit");
  auto *wav = cmd->add_option("--wav", args->wav,
                              "render audio through FluidSynth to this WAV file instead, faster "
                              "than real time");
  cmd->add_option("--soundfont", args->audio.soundfont, "SF2 soundfont for --wav")
      ->capture_default_str()
      ->needs(wav);
  cmd->add_option("--rate", args->audio.sampleRate, "sample rate of --wav, 8000-96000 Hz")
      ->capture_default_str()
      ->needs(wav);
  cmd->add_option("--gain", args->audio.gain, "synthesizer gain of --wav, 0-10")
      ->capture_default_str()
      ->needs(wav);
  cmd->add_option("--sample-format", args->sampleFormat, "samples of --wav: 16, 24 or float")
      ->capture_default_str()
      ->needs(wav)
      ->check([](const std::string &v) {
        return v == "16" || v == "24" || v == "float" ? std::string()
                                                      : "expected 16, 24 or float, got " + v;
      });
  cmd->callback([cmd, args, options] {
    if (args->listPorts) {
      listPorts();
      return;
    }
    if (args->file.empty()) throw CLI::RequiredError("FILE");
    requireTarget(cmd);
    host::checkRenderOptions(*options);
    if (!args->wav.empty())
      playWav(*args, *options);
    else
      playAlsa(*args, *options);
  });
}

}  // namespace kelvora::cli
