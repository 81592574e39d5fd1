#include "host/builder/build.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "host/builder/encoder.h"
#include "host/builder/stages.h"
#include "host/formats/disasm.h"
#include "host/formats/input.h"
#include "host/formats/inspect.h"
#include "host/formats/songscript.h"

namespace kelvora::host {

using stages::Collected;
using stages::Encoded;
using stages::Encoder;
using stages::Facts;
using stages::LoopItems;
using stages::Notes;

namespace {

// consumed: the file itself, when the caller has no more use for it; its
// events are let go once the items hold them, which halves the peak memory.
BuiltBlock build(const Smf &smf, Smf *consumed, const BuildOptions &options,
                 const std::string &name) {
  BuiltBlock built;
  built.spec.division = smf.division;
  Notes note = [&](const std::string &text) { built.notes.push_back(name + ": " + text); };

  Collected c = stages::collect(mergeOrder(smf), smf.origin, options, note);
  if (consumed != nullptr) consumed->tracks = {};
  built.tempoAtStart = c.tempoAtStart;
  stages::closeOpenExclusives(c, note);  // before any stage moves the items it points into
  built.loops = stages::styleName(stages::chooseLoopConvention(c, options.loopStyle, note));
  stages::dropExclusivesHoldingStatusBytes(c.items, note);
  // Loop markers from texts go on the first channel the music leaves
  // free, and so does the null select after the file's own NRPNs; failing
  // that, loops go on channel 15 and the select on a channel that makes no
  // parameter changes.
  Facts before = stages::scan(c.items);
  int freeChannel = -1, spare = -1;
  for (int ch = 15; ch >= 0; --ch) {
    if (!(before.usedChannels & (1u << ch))) freeChannel = ch;
    if (!(before.parameterChannels & (1u << ch))) spare = ch;
  }
  if (freeChannel >= 0) spare = freeChannel;
  stages::rewriteNrpnSelects(c.items, options.nrpn, spare, note);
  Facts facts = stages::scan(c.items);
  LoopItems loops =
      stages::pairLoopMarkers(c, freeChannel < 0 ? 15 : freeChannel, options.loopCount, note);
  stages::orderItems(c.items, loops);
  Encoder encoder(c.items, c.endTick, facts.ownLoopControllers && !loops.items.empty());
  Encoded best = stages::chooseCompression(encoder, c.items, facts.keyPressure, options,
                                           built.compressed, note);
  built.spec.events = std::move(best.events);
  built.spec.table = std::move(best.table);
  return built;
}

}  // namespace

BuiltBlock buildBlock(const Smf &smf, const BuildOptions &options, const std::string &name) {
  return build(smf, nullptr, options, name);
}

BuiltBlock buildBlock(Smf &&smf, const BuildOptions &options, const std::string &name) {
  return build(smf, &smf, options, name);
}

namespace {

// Builds the inputs, each read by readInput(k) and named inputs[k] in the
// messages, and the song script into one image.
BuildResult buildInputs(const std::vector<std::string> &inputs,
                        const std::function<InputFile(size_t)> &readInput,
                        const std::string &songScript, const BuildOptions &options) {
  if (inputs.empty()) throw std::invalid_argument("no input files: give at least one .mid file");
  BuildResult result;
  std::vector<BlockSpec> blocks;
  std::vector<std::string> names;  // per block, for the messages
  std::vector<bool> tempoAtStart;
  for (size_t input = 0; input < inputs.size(); ++input) {
    const std::string &path = inputs[input];
    InputFile in = readInput(input);
    std::string line = path + ": " + in.format;
    for (size_t k = 0; k < in.sequences.size(); ++k) {
      std::string name =
          in.sequences.size() == 1 ? path : path + ", sequence " + std::to_string(k + 1);
      BuiltBlock b = buildBlock(std::move(in.sequences[k]), options, name);
      line += (k == 0 ? "; " : ", ") + std::string("block ") + std::to_string(blocks.size()) +
              " loops by " + b.loops;
      blocks.push_back(std::move(b.spec));
      names.push_back(name);
      tempoAtStart.push_back(b.tempoAtStart);
      result.notes.insert(result.notes.end(), b.notes.begin(), b.notes.end());
    }
    result.verbose.push_back(line);
  }
  std::vector<SongSpec> songs;
  ImageOptions imageOptions;
  imageOptions.songChunk = !songScript.empty();
  if (imageOptions.songChunk) {
    AssembledSongs assembled = assembleSongScriptFile(songScript);
    checkSongBlocks(assembled, blocks.size(), songScript);
    for (size_t i = 0; i < assembled.commands.size(); ++i)
      songs.push_back({assembled.commands[i], assembled.present[i]});
    // The song hands its tempo to each block as it starts; a tempo event of
    // the block at tick 0 replaces it at once.
    for (const SongPlay &p : assembled.plays)
      if (p.tempoLine != 0 && p.block < tempoAtStart.size() && tempoAtStart[p.block])
        result.notes.push_back(
            songScript + ":" + std::to_string(p.tempoLine) + ": tempo has no effect on block " +
            std::to_string(p.block) + " (played at line " + std::to_string(p.line) +
            "): " + names[p.block] + " sets its own tempo at tick 0 (see docs/song-script.md)");
  }
  result.image = writeSequenceData(blocks, songs, imageOptions);
  result.blocks = blocks.size();
  // What info would warn about the loops, said at build time already.
  SequenceInfo info = inspectSequenceData(result.image.bytes);
  for (size_t i = 0; i < info.blocks.size() && i < names.size(); ++i)
    for (const std::string &w : decodeBlock(result.image.bytes, info.blocks[i], false).warnings)
      result.notes.push_back(names[i] + ": " + w);
  return result;
}

}  // namespace

BuildResult buildSequenceFiles(const std::vector<std::string> &inputs,
                               const std::string &songScript, const BuildOptions &options) {
  return buildInputs(
      inputs, [&](size_t k) { return readInputFile(inputs[k]); }, songScript, options);
}

BuildResult buildSequenceBytes(const std::vector<uint8_t> &bytes, const std::string &name,
                               const BuildOptions &options) {
  return buildInputs(
      {name}, [&](size_t) { return readInput(bytes, name); }, "", options);
}

}  // namespace kelvora::host
