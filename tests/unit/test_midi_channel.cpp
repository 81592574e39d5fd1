// Channel state: the scaled volume and the re-send of the remembered state,
// in its order and with unset fields left out.
#include <gtest/gtest.h>

#include "midi/player.h"
#include "support/harness.h"
#include "support/hex.h"

using kelvora::test::blockImage;
using kelvora::test::Harness;
using kelvora::test::hex;

namespace {

// Checks how channel volume is scaled and how remembered channel state goes out again, by setting
// player fields directly and reading the bytes left in the port buffer. Each test starts from a
// freshly selected, stopped block, so a test sets just the fields it needs and the rest stay
// unset.
struct Channel : ::testing::Test {
  Harness h{{blockImage({0x00, 0xFF, 0x2F, 0x00})}};
  void SetUp() override {
    ASSERT_EQ(h.init(), 0);
    ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);  // rewinds: every field unset
  }
};

}  // namespace

// The figures fit volume x scale x master / 16384, rounded down and capped at 127: 127 x 128 x 127
// gives 126, while 127 x 255 x 255 would give 504 and so yields 127.
TEST_F(Channel, ScaledVolumeFigures) {
  struct Case {
    uint8_t volume, chScale, master, expected;
  } cases[] = {{100, 128, 128, 100}, {100, 64, 128, 50}, {127, 128, 127, 126},
               {127, 255, 255, 127}, {127, 128, 0, 0},   {0, 255, 255, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    h.ps().chVolume[4] = c.volume;
    h.ps().chVolumeScale[4] = c.chScale;
    h.ps().masterVolume = c.master;
    EXPECT_EQ(kv::scaledVolume(h.ps(), 4), c.expected)
        << int(c.volume) << " x " << int(c.chScale) << " x " << int(c.master);
  }
}

TEST_F(Channel, SendChannelVolumeOnlyWhilePlaying) {
  h.ps().chVolume[3] = 100;
  h.ps().chVolumeScale[3] = 64;
  // While stopped, the call must leave both the buffer and the used-channel mask untouched.
  kv::sendChannelVolume(h.env(), &h.table(), 3);
  EXPECT_EQ(h.buffer(0)->used, 0u);
  EXPECT_EQ(h.ps().usedChMask, 0);
  h.env().flags |= MIDI_PLAYING;
  kv::sendChannelVolume(h.env(), &h.table(), 3);
  EXPECT_EQ(hex(h.take()), "b3 07 32");
}

TEST_F(Channel, NothingIsResentRightAfterARewind) {
  kv::resendChannelState(h.env(), &h.table());
  EXPECT_EQ(h.buffer(0)->used, 0u);
  EXPECT_EQ(h.ps().usedChMask, 0);
}

TEST_F(Channel, ResendOrderPerChannelBankFirstPitchBendLast) {
  ChannelShadow &a = h.ps().chShadow[2];
  a.program = 5;
  a.bank = 1;
  a.modulation = 2;
  a.breath = 3;
  a.portaTime = 4;
  a.volume = 90;
  a.pan = 64;
  a.expression = 100;
  a.sustain = 127;
  a.portamento = 0;
  a.pitchBend = 0x4000;
  h.ps().chShadow[9].pitchBend = 0x4000;  // only a pitch bend on channel 9
  // The low byte 0x80 has bit 7 set, which no MIDI data byte may have, so channel 1 sends nothing.
  h.ps().chShadow[1].pitchBend = 0x0080;  // half set: still unset
  h.ps().chVolumeScale[2] = 64;
  kv::resendChannelState(h.env(), &h.table());
  // Only the volume is scaled: 90 x 64 / 128 is 45, or 0x2d. Portamento 0 counts as set and is
  // sent; pitch bend 0x4000 goes out low byte first.
  EXPECT_EQ(hex(h.take()),
            "b2 00 01 c2 05 b2 01 02 b2 02 03 b2 05 04 b2 07 2d b2 0a 40 b2 0b 64 "
            "b2 40 7f b2 41 00 e2 00 40 e9 00 40");
  EXPECT_EQ(h.ps().chVolume[2], 90);  // the remembered volume is current again
}

TEST_F(Channel, ResentVolumeIsScaledAndMaskZeroStillReachesTheCallback) {
  static int calls;
  // A captureless lambda can reach only a static counter, which keeps its value if the test is
  // repeated in one process.
  calls = 0;
  h.env().chMsgCallback = [](uint32_t m, uint32_t, const SystemTable *, uint32_t) -> uint32_t {
    ++calls;
    return m;
  };
  h.ps().chShadow[0].volume = 100;
  h.ps().chVolumeScale[0] = 64;
  h.env().chPortMask[1] = 0;
  h.ps().chShadow[1].program = 7;
  kv::resendChannelState(h.env(), &h.table());  // stopped: sent all the same
  EXPECT_EQ(hex(h.take()), "b0 07 32");
  EXPECT_EQ(calls, 2);
  // Channel 1 is marked used although its zero port mask kept its program change out of the
  // buffer.
  EXPECT_EQ(h.ps().usedChMask, 0x0003);
}
