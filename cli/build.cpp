// kelvora build -o OUT [--song SCRIPT] IN.mid...: one MIDI block per input
// file, in the order given, and the songs of the script, in one data file.
#include "host/build.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "host/output.h"

namespace kelvora::cli {

namespace {

struct BuildArgs {
  std::string output, song;
  std::vector<std::string> inputs;
  host::BuildOptions options;
  int loopCount = 0;
};

void runBuild(BuildArgs &args) {
  args.options.loopCount = static_cast<uint8_t>(args.loopCount);
  std::vector<std::string> inputs = args.inputs;
  if (!args.song.empty()) inputs.push_back(args.song);
  host::checkOutputNotInput(args.output, inputs);
  // Opened first, so that an output it cannot write fails before the work;
  // the output appears whole at commit, or not at all.
  host::Output out(args.output);
  host::BuildResult r = host::buildSequenceFiles(args.inputs, args.song, args.options);
  for (const auto &n : r.notes) std::fprintf(stderr, "kelvora: warning: %s\n", n.c_str());
  out.write(r.image.bytes);
  out.commit();
}

}  // namespace

void addBuildCommand(CLI::App &app) {
  auto args = std::make_shared<BuildArgs>();
  auto *cmd = app.add_subcommand(
      "build", "Build a sequence-data file from Standard MIDI Files and a song script");
  cmd->add_option("-o,--output", args->output, "the sequence-data file to write")->required();
  cmd->add_option("--song", args->song, "song script for the Song chunk (see docs/song-script.md)");
  cmd->add_flag("--keep-meta", args->options.keepMeta,
                "keep meta events other than tempo (dropped by default), and 0xF7 escapes");
  cmd->add_option(
         "--loop-count", args->loopCount,
         "repeat count of every loop (markers loopStart/loopEnd, controller 111): 0 endless, 1-127")
      ->check(CLI::Range(0, 127))
      ->default_val(0);
  cmd->add_flag(
      "--compress", args->options.compress,
      "build a compression table from each block's most frequent note-ons; this quantises "
      "their velocities to 16 steps (7, 15, ..., 127)");
  cmd->add_option("IN.mid", args->inputs, "Standard MIDI Files, one MIDI block each, in this order")
      ->required();
  cmd->callback([args] { runBuild(*args); });
}

}  // namespace kelvora::cli
