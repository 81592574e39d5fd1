// The corpus as our players see it: every file built into sequence data with
// one MIDI block (the `build` encoder with its default options), once per
// process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/corpus.h"

namespace kelvora::bench {

struct CorpusBlock {
  const SmfFile *file = nullptr;
  std::vector<uint8_t> image;  // sequence data with the one block
  uint32_t streamBytes = 0;    // bytes of its event stream and compression table
  uint32_t division = 0;
};

// One entry per corpus file the reader accepts, in corpus order; files it
// refuses are left out with a line on standard error. compressed: built
// with the compression table for the most frequent note-ons (`build
// --compress`), where the encoder finds that it pays.
const std::vector<CorpusBlock> &corpusBlocks(bool compressed = false);

}  // namespace kelvora::bench
