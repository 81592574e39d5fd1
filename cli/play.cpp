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
#include "host/render.h"
#include "host/text.h"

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
};

void listPorts() {
  std::vector<std::string> names = host::listAlsaPorts();
  if (names.empty()) std::printf("no ALSA MIDI output ports\n");
  for (size_t i = 0; i < names.size(); ++i) std::printf("%zu: %s\n", i, names[i].c_str());
}

void playWav(const PlayArgs &a, const host::RenderOptions &options) {
  std::vector<uint8_t> image = host::readFile(a.file);
  host::RenderResult r = host::renderImage(image, options);
  if (r.overruns != 0)
    throw std::runtime_error(a.file + ": " + std::to_string(r.overruns) +
                             " messages lost to full output buffers");
  if (!r.failure.empty()) throw std::runtime_error(a.file + ": " + r.failure);
  host::Audio audio = host::synthesize(r.messages, r.durationUsec, a.audio);
  host::writeWav(a.wav, audio);
  if (!quiet())
    std::printf("%s: %s of music + %.1f s tail, %d Hz stereo, %zu messages\n", a.wav.c_str(),
                host::seconds(r.durationUsec).c_str(), a.audio.tailSeconds, audio.sampleRate,
                r.messages.size());
}

// The library's tick on the wall clock: tick k happens k intervals after the
// start, and what it wrote goes out at once.
void playAlsa(const PlayArgs &a, const host::RenderOptions &options) {
  host::AlsaOut out(a.port);  // fails first, before anything plays
  std::vector<uint8_t> image = host::readFile(a.file);
  host::Session session(image, options);
  session.start();
  if (!quiet())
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
  cmd->callback([cmd, args, options] {
    if (args->listPorts) {
      listPorts();
      return;
    }
    if (args->file.empty()) throw CLI::RequiredError("FILE");
    requireTarget(cmd);
    refuseTogether(cmd, "--port", "--wav",
                   "plays to an ALSA port, --wav renders to a file: give one of them");
    host::checkRenderOptions(*options);
    if (!args->wav.empty())
      playWav(*args, *options);
    else
      playAlsa(*args, *options);
  });
}

}  // namespace kelvora::cli
