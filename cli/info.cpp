// kelvora info FILE: loads sequence data through the library and shows what
// it holds.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/commands.h"
#include "host/inspect.h"

namespace kelvora::cli {

namespace {

void runInfo(const std::string &path) {
  auto image = host::readFile(path);
  host::SequenceInfo info = host::inspectSequenceData(image);
  for (const auto &line : info.trace) std::fputs(line.c_str(), stdout);
  if (!info.loaded) {
    std::string why = info.trace.empty() ? "no chunk header" : info.trace.back();
    while (!why.empty() && why.back() == '\n') why.pop_back();
    throw std::runtime_error(path + ": not sequence data (" + why + ")");
  }
  std::printf("blocks: %zu\n", info.blocks.size());
  for (const auto &b : info.blocks) {
    if (!b.error.empty()) {
      std::printf("  block %u: %s\n", b.index, b.error.c_str());
      continue;
    }
    std::printf("  block %u: division %u, compression table %zu entries, events at 0x%x\n", b.index,
                b.division, b.comprTable.size(), b.streamOffset);
  }
  if (!info.hasSongChunk) {
    std::printf("songs: none\n");
    return;
  }
  std::printf("songs: %zu\n", info.songs.size());
  for (const auto &s : info.songs) {
    if (s.present) std::printf("  song %u: at 0x%x\n", s.index, s.offset);
    else std::printf("  song %u: absent\n", s.index);
  }
}

}  // namespace

void addInfoCommand(CLI::App &app) {
  auto *cmd = app.add_subcommand("info", "Show the chunks, blocks and songs of a sequence-data file");
  auto path = std::make_shared<std::string>();
  cmd->add_option("FILE", *path, "sequence-data file")->required();
  cmd->callback([path] { runInfo(*path); });
}

}  // namespace kelvora::cli
