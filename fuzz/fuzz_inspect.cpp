// `kelvora info` and `kelvora disasm` on any data image: the tables are read
// through the library's load and then decoded with every read held to the
// image, whatever the offsets say. The image sits in a heap block of exactly
// its size, so a read past its end is an AddressSanitizer error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/formats/disasm.h"
#include "host/formats/inspect.h"

using namespace kelvora::host;

namespace {

[[noreturn]] void broken(const std::string &what) {
  std::fprintf(stderr, "\nfuzz inspect: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  const std::vector<uint8_t> image(data, data + size);  // exactly size bytes on the heap
  SequenceInfo info = inspectSequenceData(image);
  for (const std::string &l : info.trace)
    if (l.find('\n') + 1 < l.size()) broken("trace line holds a newline inside: " + l);
  if (!info.loaded) return 0;
  size_t blocks = 0;
  for (const BlockInfo &b : info.blocks) {
    if (blocks++ == 8) break;  // enough to see every kind of block; keeps huge tables fast
    if (!b.error.empty()) continue;
    if (b.offset > size || b.streamOffset > size) broken("block offsets outside the image");
    DecodedBlock d = decodeBlock(image, b);
    for (const StreamEvent &e : d.events)
      if (e.offset >= size) broken("decoded event outside the image");
    (void)disasmBlock(image, b);
  }
  size_t songs = 0;
  for (const SongInfo &s : info.songs) {
    if (songs++ == 8) break;
    if (!s.present) continue;
    if (s.offset > size) broken("song offset outside the image");  // shown at the end at most
    DecodedSong d = decodeSong(image, s.offset);
    (void)disasmSong(image, s);
    (void)d;
  }
  return 0;
}
