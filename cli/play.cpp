// kelvora play FILE (--song N | --block N): plays in real time to a MIDI port
// of ALSA or JACK (play_midi.cpp), the library ticking at its interval on the
// wall clock; or, with --wav, renders the same playback to audio through
// FluidSynth as fast as the machine allows.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/commands.h"
#include "cli/play_midi.h"
#include "host/fluid_out.h"
#include "host/inspect.h"
#include "host/playable.h"
#include "host/render.h"

namespace kelvora::cli {

namespace {

struct PlayArgs {
  std::string file;
  std::string wav;
  host::AudioOptions audio;
  MidiPlayArgs midi;
};

void playWav(const PlayArgs &a, const host::RenderOptions &options) {
  host::Playable in = host::readPlayable(a.file);
  host::RenderResult r = host::renderImage(in.image, options);
  if (r.overruns != 0)
    throw std::runtime_error(a.file + ": " + std::to_string(r.overruns) +
                             " messages lost to full output buffers");
  if (!r.failure.empty()) throw std::runtime_error(a.file + ": " + r.failure);
  host::Audio audio = host::synthesize(r.messages, r.durationUsec, a.audio);
  host::writeWav(a.wav, audio);
  std::printf("%s: %.3f s of music + %.1f s tail, %d Hz stereo, %zu messages\n", a.wav.c_str(),
              static_cast<double>(r.durationUsec) / 1e6, a.audio.tailSeconds, audio.sampleRate,
              r.messages.size());
}

}  // namespace

void addPlayCommand(CLI::App &app) {
  auto *cmd = app.add_subcommand(
      "play", "Play a block or song in real time to an ALSA or JACK MIDI port, or to a WAV file");
  auto args = std::make_shared<PlayArgs>();
  auto options = std::make_shared<host::RenderOptions>();
  cmd->add_option("FILE", args->file,
                  "sequence-data file, or a Standard MIDI File (built in memory as block 0)");
  addRenderOptions(cmd, *options);
  addMidiPlayOptions(cmd, args->midi);
  auto *wav = cmd->add_option("--wav", args->wav,
                              "render audio through FluidSynth to this WAV file instead, faster "
                              "than real time");
  cmd->add_option("--soundfont", args->audio.soundfont, "SF2 soundfont for --wav")
      ->capture_default_str()
      ->needs(wav);
  cmd->callback([cmd, args, options] {
    if (args->midi.listPorts) {
      listMidiPorts(args->midi);
      return;
    }
    if (args->file.empty()) throw CLI::RequiredError("FILE");
    requireTarget(cmd, {args->file});
    host::checkRenderOptions(*options);
    if (!args->wav.empty())
      playWav(*args, *options);
    else
      playToMidi(args->file, *options, args->midi);
  });
}

}  // namespace kelvora::cli
