// The real-time half of kelvora play: the MIDI server, its ports and the
// player loop. The audio half (--wav) stays in play.cpp.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "host/render/render.h"

namespace kelvora::cli {

struct MidiPlayArgs {
  std::string api;  // "alsa", "jack" or empty: the default
  std::string port;
  std::string virtualName;
  bool listPorts = false;
  bool stats = false;
  bool verbose = false;
  double delaySeconds = 0;  // the pause after each file
};

// -l, -p, --api, --virtual, -d, --stats, -v.
void addMidiPlayOptions(CLI::App *cmd, MidiPlayArgs &args);
// kelvora play -l: every port of the server, and how -p maps library ports.
void listMidiPorts(const MidiPlayArgs &args);
// Plays the files in real time, in turn, each followed by the delay; exits
// 130 (SIGINT) or 143 (SIGTERM) when stopped.
void playToMidi(const std::vector<std::string> &files, const host::RenderOptions &options,
                const MidiPlayArgs &args);

}  // namespace kelvora::cli
