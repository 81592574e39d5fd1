// The music every benchmark plays: the Standard MIDI Files of the corpus,
// read once into memory so that no benchmark touches the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::bench {

struct SmfFile {
  std::string name;  // file name without directory and extension
  std::string path;
  std::vector<uint8_t> bytes;
};

// The corpus directory: $KELVORA_CORPUS when set, else the installed
// openttd-openmsx base set.
std::string corpusDir();

// Every *.mid file of the corpus directory, sorted by name. Empty when the
// directory is missing.
const std::vector<SmfFile> &corpus();

}  // namespace kelvora::bench
