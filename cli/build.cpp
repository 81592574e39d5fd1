// kelvora build -o OUT [--song SCRIPT] IN...: one MIDI block per sequence of
// each input file (SMF 0/1/2, RIFF MIDI, MUS, XMI: recognised by content),
// in the order given, and the songs of the script, in one data file.
#include "host/builder/build.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "host/formats/inspect.h"
#include "host/io/files.h"
#include "host/io/output.h"
#include "host/io/text.h"

namespace kelvora::cli {

namespace {

struct BuildArgs {
  std::string output, song;
  std::vector<std::string> inputs;
  host::BuildOptions options;
  int loopCount = 0;
  std::string loopStyle = "auto", nrpn = "keep";  // oneOf makes them lower case
};

// At most this many warnings are printed for one input file; the rest are
// counted. A few kilobytes of damaged loops would otherwise give pages.
constexpr size_t kMaxNotesPerFile = 32;

// The builder's notes, each "INPUT: text", capped per input.
void printNotes(const std::vector<std::string> &inputs, const std::vector<std::string> &notes) {
  std::map<std::string, size_t> shown, unshown;
  auto inputOf = [&](const std::string &note) {
    for (const std::string &in : inputs)
      if (note.size() > in.size() + 2 && note.compare(0, in.size(), in) == 0 &&
          (note.compare(in.size(), 2, ": ") == 0 || note.compare(in.size(), 2, ", ") == 0))
        return in;
    return std::string();
  };
  for (const std::string &n : notes) {
    std::string in = inputOf(n);
    if (!in.empty() && shown[in] >= kMaxNotesPerFile) {
      ++unshown[in];
      continue;
    }
    ++shown[in];
    std::fprintf(stderr, "%s\n", errorLine("warning: " + n).c_str());
  }
  for (const auto &[in, n] : unshown)
    std::fprintf(stderr, "%s\n",
                 errorLine("warning: " + in + ": ... and " + std::to_string(n) + " more").c_str());
}

void runBuild(BuildArgs &args) {
  args.options.loopCount = static_cast<uint8_t>(args.loopCount);
  const std::map<std::string, host::LoopStyle> styles = {{"auto", host::LoopStyle::Auto},
                                                         {"markers", host::LoopStyle::Markers},
                                                         {"cc111", host::LoopStyle::Cc111},
                                                         {"cc116", host::LoopStyle::Cc116}};
  args.options.loopStyle = styles.at(args.loopStyle);
  args.options.nrpn = args.nrpn == "drop" ? host::NrpnPolicy::Drop : host::NrpnPolicy::Keep;
  size_t stdinUses = static_cast<size_t>(std::count(args.inputs.begin(), args.inputs.end(), "-")) +
                     (args.song == "-" ? 1 : 0);
  if (stdinUses > 1)
    throw CLI::ValidationError("-", "standard input can be read once: give '-' for one input only");
  std::vector<std::string> inputs = args.inputs;
  if (!args.song.empty()) inputs.push_back(args.song);
  host::checkOutputNotInput(args.output, inputs);
  // Opened first, so that an output it cannot write fails before the work;
  // the output appears whole at commit, or not at all.
  // Bounded as every command bounds what it reads: what build writes, the
  // others take.
  host::Output out(args.output,
                   {.maxBytes = host::kMaxInputBytes, .limitWhy = "the limit for an input"});
  host::BuildResult r = host::buildSequenceFiles(args.inputs, args.song, args.options);
  if (verbose())
    for (const auto &v : r.verbose) std::fprintf(stderr, "%s\n", errorLine(v).c_str());
  if (!quiet()) printNotes(args.inputs, r.notes);
  out.write(r.image.bytes);
  out.commit();
  if (!quiet()) {
    // One line, as render ends: what was read, what was written.
    size_t songs = args.song.empty() ? 0 : host::inspectSequenceData(r.image.bytes).songs.size();
    std::string from = args.inputs.size() == 1 ? host::inputName(args.inputs[0])
                                               : std::to_string(args.inputs.size()) + " inputs";
    std::string line =
        from + " -> " + args.output + ": " + std::to_string(r.blocks) + " MIDI block" +
        (r.blocks == 1 ? "" : "s") +
        (songs == 0 ? std::string()
                    : ", " + std::to_string(songs) + " song" + (songs == 1 ? "" : "s")) +
        ", " + std::to_string(r.image.bytes.size()) + " bytes";
    std::fprintf(out.toStandardOutput() ? stderr : stdout, "%s\n", host::printable(line).c_str());
  }
}

}  // namespace

void addBuildCommand(CLI::App &app) {
  auto args = std::make_shared<BuildArgs>();
  auto *cmd = app.add_subcommand(
      "build", "Build a sequence-data file from Standard MIDI Files and a song script");
  cmd->add_option("-o,--output", args->output, "the sequence-data file to write")->required();
  cmd->add_option("--song", args->song,
                  "song script for the Song chunk (see docs/song-script.md; -: standard input)");
  cmd->add_flag("--keep-meta", args->options.keepMeta,
                "keep meta events other than tempo (dropped by default), and 0xF7 escapes");
  cmd->add_option("--loop-count", args->loopCount,
                  "repeat count of every loop from markers loopStart/loopEnd or controller 111 "
                  "(controllers 116/117 carry their own): 0 endless, 1-127")
      ->check(wholeNumber("a repeat count", 0, 127))
      ->default_val(0);
  cmd->add_option("--loop-style", args->loopStyle,
                  "where loop points come from: auto (what the file holds, markers first), "
                  "markers (loopStart/loopEnd texts, any case), cc111 (controller 111), cc116 "
                  "(controllers 116/117 and 118/119)")
      ->transform(oneOf({"auto", "markers", "cc111", "cc116"}))
      ->default_val("auto");
  cmd->add_option("--nrpn", args->nrpn,
                  "the file's own NRPNs with MSB 0 or 1, which would read as loop markers: keep "
                  "(with a null select on a spare channel after each) or drop (leave out their "
                  "parameter changes)")
      ->transform(oneOf({"keep", "drop"}))
      ->default_val("keep");
  cmd->add_flag(
      "--compress", args->options.compress,
      "build a compression table from each block's most frequent note-ons; this quantises "
      "their velocities to 16 steps (7, 15, ..., 127)");
  cmd->add_option("IN", args->inputs,
                  "MIDI files (Standard MIDI File 0/1/2, RIFF MIDI, MUS, XMI), one MIDI block "
                  "per sequence, in this order (-: standard input)")
      ->required();
  cmd->callback([args] { runBuild(*args); });
}

}  // namespace kelvora::cli
