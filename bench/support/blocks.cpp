#include "support/blocks.h"

#include <cstdio>
#include <exception>

#include "host/build.h"
#include "host/smf.h"

namespace kelvora::bench {

const std::vector<CorpusBlock> &corpusBlocks() {
  static const std::vector<CorpusBlock> blocks = [] {
    std::vector<CorpusBlock> out;
    host::ImageOptions options;
    options.songChunk = false;
    for (const SmfFile &f : corpus()) {
      try {
        host::Smf smf = host::readSmf(f.bytes, f.name);
        host::BuiltBlock built = host::buildBlock(smf, host::BuildOptions{}, f.name);
        CorpusBlock b;
        b.file = &f;
        b.streamBytes = static_cast<uint32_t>(built.spec.events.size());
        b.division = built.spec.division;
        b.image = host::writeSequenceData({built.spec}, {}, options).bytes;
        out.push_back(std::move(b));
      } catch (const std::exception &e) {
        std::fprintf(stderr, "bench: %s left out: %s\n", f.name.c_str(), e.what());
      }
    }
    return out;
  }();
  return blocks;
}

}  // namespace kelvora::bench
