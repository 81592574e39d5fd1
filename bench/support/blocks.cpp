/*
 * Runs each corpus file through the reader, the block encoder and the image writer, and keeps the
 * results in two lists, plain and compressed. Each list is built on the first request for it and
 * then lives until the process ends.
 */
#include "support/blocks.h"

#include <cstdio>
#include <exception>

#include "host/builder/build.h"
#include "host/formats/smf.h"

namespace kelvora::bench {

namespace {

std::vector<CorpusBlock> build(bool compressed) {
  std::vector<CorpusBlock> out;
  host::ImageOptions options;
  options.songChunk = false;
  for (const SmfFile &f : corpus()) {
    try {
      host::Smf smf = host::readSmf(f.bytes, f.name);
      host::BuildOptions build;
      build.compress = compressed;
      host::BuiltBlock built = host::buildBlock(smf, build, f.name);
      CorpusBlock b;
      // Borrowed from corpus(), not copied, so the entry is good only while that list stands.
      b.file = &f;
      // The event stream and the compression table it reads, if any.
      b.streamBytes = static_cast<uint32_t>(built.spec.events.size() + 2 * built.spec.table.size());
      b.division = built.spec.division;
      b.image = host::writeSequenceData({built.spec}, {}, options).bytes;
      out.push_back(std::move(b));
    } catch (const std::exception &e) {
      std::fprintf(stderr, "bench: %s left out: %s\n", f.name.c_str(), e.what());
    }
  }
  return out;
}

}  // namespace

const std::vector<CorpusBlock> &corpusBlocks(bool compressed) {
  static const std::vector<CorpusBlock> plain = build(false);
  if (!compressed) return plain;
  // Reached only when compression is asked for, so other runs do not pay for a second encoding.
  static const std::vector<CorpusBlock> packed = build(true);
  return packed;
}

}  // namespace kelvora::bench
