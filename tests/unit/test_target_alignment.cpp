// Sequence data at an address that is not a multiple of 4. The client should
// not hand over such data, but every field is read a byte at a time, so the
// library plays it exactly as it plays aligned data. On the target a word
// load from such an address traps (qemu-mipsel delivers SIGBUS, as the R3000
// raises an address error); on a host it would pass unnoticed, so this test
// earns its keep on the target.
#include <gtest/gtest.h>

#include <cstring>

#include "support/harness.h"

using kelvora::host::BlockSpec;
using kelvora::test::Harness;

namespace {

using Bytes = std::vector<uint8_t>;

// A song (volume, pan, two blocks, the second repeated once, the end) over
// blocks with notes, a tempo change and a controller: every reader of the
// data takes part.
kelvora::host::DataImage songImage() {
  Bytes commands = {0xA0, 0x01, 0x60, 0xA0, 0x04, 0x20, 0xA0, 0x00, 0x00, 0xA0, 0x00,
                    0x01, 0xA0, 0x11, 0x01, 0xA1, 0x00, 0x09, 0xA0, 0x7F, 0x7F};
  BlockSpec first{5, {0x00, 0x90, 0x3C, 0x64, 0x02, 0x80, 0x3C, 0x00, 0xFF, 0x2F, 0x00}, {}, {}, {},
                  {}};
  BlockSpec second{5,
                   {0x00, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90, 0x00, 0xB1, 0x07, 0x50,
                    0x00, 0x91, 0x40, 0x64, 0x01, 0x81, 0x40, 0x00, 0xFF, 0x2F, 0x00},
                   {},
                   {},
                   {},
                   {}};
  return kelvora::host::writeSequenceData({first, second}, {{commands, true}});
}

struct Played {
  Bytes output;
  std::vector<std::string> lines;
  uint32_t flags = 0;
};

// Plays the song for 40 ticks from a copy of the data placed `shift` bytes
// past a 4-byte boundary.
Played play(const Bytes &image, size_t shift) {
  Harness h({image});
  std::vector<uint32_t> storage(image.size() / 4 + 2);
  auto *at = reinterpret_cast<uint8_t *>(storage.data()) + shift;
  std::memcpy(at, image.data(), image.size());
  h.table().slotPairs[0].pointer = at;
  Played run;
  if (h.init(100000) != 0 || songSelect(h.system(), 0, 0) != 0 || songSwitch(h.system(), 0, 2) != 0)
    return run;
  for (int i = 0; i < 40; ++i) {
    Bytes b = h.take();
    run.output.insert(run.output.end(), b.begin(), b.end());
    h.tick();
  }
  run.lines = h.lines();
  run.flags = h.env().flags;
  return run;
}

}  // namespace

TEST(TargetAlignment, MisalignedDataPlaysAsAlignedData) {
  const Bytes image = songImage().bytes;
  const Played aligned = play(image, 0);
  ASSERT_TRUE(aligned.flags & SONG_END) << "the song plays through";
  ASSERT_GT(aligned.output.size(), 100u);
  for (size_t shift : {1u, 2u, 3u}) {
    const Played moved = play(image, shift);
    EXPECT_EQ(moved.output, aligned.output) << "data at 4n + " << shift;
    EXPECT_EQ(moved.lines, aligned.lines) << "data at 4n + " << shift;
    EXPECT_EQ(moved.flags, aligned.flags) << "data at 4n + " << shift;
  }
}
