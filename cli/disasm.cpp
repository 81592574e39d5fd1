// kelvora disasm FILE (--block N | --song N): one line per event with its
// absolute tick, or per song command with its offset and repeat target.
#include "host/disasm.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/commands.h"

namespace kelvora::cli {

namespace {

// -1 stands for not given. The option checks admit only 0 to 255, so a negative index can come
// only from these defaults.
struct DisasmArgs {
  std::string path;
  int64_t block = -1, song = -1;
};

// Looks at block first and takes the song branch for everything else, so the caller must have made
// sure that exactly one of the two was given.
void runDisasm(const DisasmArgs &args) {
  host::SequenceFile file = host::readSequenceFile(args.path);
  const std::vector<uint8_t> &image = file.image;
  const host::SequenceInfo &info = file.info;
  if (args.block >= 0) {
    // The branch has ruled out negative numbers, so the cast keeps the value. With 3 blocks, 2
    // passes and 3 throws before the vector is indexed.
    if (static_cast<size_t>(args.block) >= info.blocks.size())
      throw std::runtime_error(args.path + ": no block " + std::to_string(args.block) +
                               " (it has " + std::to_string(info.blocks.size()) + ")");
    host::disasmBlock(image, info.blocks[static_cast<size_t>(args.block)],
                      [](const std::string &line) { std::fputs(line.c_str(), stdout); });
  } else {
    if (static_cast<size_t>(args.song) >= info.songs.size())
      throw std::runtime_error(args.path + ": no song " + std::to_string(args.song) + " (it has " +
                               std::to_string(info.songs.size()) + ")");
    std::fputs(host::disasmSong(image, info.songs[static_cast<size_t>(args.song)]).c_str(), stdout);
  }
}

}  // namespace

void addDisasmCommand(CLI::App &app) {
  // CLI11 writes into these fields while parsing, after this function has returned. The callback's
  // copy of the pointer keeps them alive until then.
  auto args = std::make_shared<DisasmArgs>();
  auto *cmd =
      app.add_subcommand("disasm", "List the events of a MIDI block or the commands of a song");
  cmd->add_option("FILE", args->path, "sequence-data file (-: standard input)")->required();
  auto *block = cmd->add_option("--block", args->block, "MIDI block index")
                    ->check(wholeNumber("a block number", 0, 255));
  auto *song = cmd->add_option("--song", args->song, "song index")
                   ->check(wholeNumber("a song number", 0, 255));
  cmd->callback([cmd, args, block, song] {
    if (block->count() == 0 && song->count() == 0)
      throw CLI::ValidationError("give --block N or --song N");
    // The text has no subject because refuseTogether passes the first option's name along with it.
    refuseTogether(cmd, "--block", "--song", "lists a block, --song a song: give one of them");
    runDisasm(*args);
  });
}

}  // namespace kelvora::cli
