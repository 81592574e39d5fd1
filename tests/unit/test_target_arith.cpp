// Arithmetic that the library does without the compiler runtime, because the
// target's runtime is not built for MIPS I: each result must equal the plain
// 64-bit formula it stands in for.
#include <gtest/gtest.h>

#include "song/internal.h"

namespace {

// The fade's volume as the plain formula: target + (start - target) x left /
// length in 64 bits, truncated toward zero, the ticks left capped at length.
int32_t referenceVolume(const PlayerState &ps) {
  int64_t v = ps.songVolume;
  if (ps.fadeLeft != 0 && ps.fadeLength != 0) {
    int64_t left = ps.fadeLeft < ps.fadeLength ? ps.fadeLeft : ps.fadeLength;
    v = ps.fadeTarget + ((int64_t{ps.songVolume} - ps.fadeTarget) * left) / ps.fadeLength;
  }
  return static_cast<int32_t>((v * ps.songMasterVolume) / 128);
}

}  // namespace

TEST(TargetArithmetic, FadeVolumeMatchesTheWideFormula) {
  const uint8_t volumes[] = {0, 1, 64, 127, 128};
  const uint8_t targets[] = {0, 1, 100, 128, 255};
  const uint32_t lengths[] = {1, 2, 3, 7, 100, 25500000u, 0x7FFFFFFFu, 0xFFFFFFFFu};
  for (uint8_t volume : volumes)
    for (uint8_t target : targets)
      for (uint32_t length : lengths) {
        const uint32_t lefts[] = {1, length / 3, length / 2, length - 1, length, 0xFFFFFFFFu};
        for (uint32_t left : lefts) {
          PlayerState ps{};
          ps.songVolume = volume;
          ps.fadeTarget = target;
          ps.fadeLength = length;
          ps.fadeLeft = left;
          ps.songMasterVolume = 255;
          ASSERT_EQ(kv::songVolumeNow(ps), referenceVolume(ps))
              << int(volume) << " -> " << int(target) << " left " << left << " of " << length;
        }
      }
}
