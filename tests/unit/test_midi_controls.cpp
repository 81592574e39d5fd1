// Playback controls: volume scales and channel volumes with what they send,
// tempo and tempo scale with their getters, and the argument cuts.
#include "support/hex.h"
#include "test_midi_support.h"

using kelvora::test::blockImage;
using kelvora::test::Bytes;
using kelvora::test::Harness;
using kelvora::test::hex;
using kelvora::test::Track;

namespace {

// Fixture with one block selected in slot 0 and still stopped. Tests check a setter's stored state
// right away, or call start() first to see what it sends.
struct Controls : ::testing::Test {
  // Channel 3 gets volume 100 from the stream while the others keep 127, so its scaled messages
  // can be told from the rest.
  Harness h{{blockImage(Track().ev(0, {0xB3, 7, 100}).end(50).bytes)}};
  MidiSystem *sys() { return h.system(); }
  void SetUp() override {
    ASSERT_EQ(h.init(), 0);
    ASSERT_EQ(midiSelect(sys(), 0, 0), 0);
  }
  // Emptying the buffer at the end leaves only the bytes of the operation under test for the next
  // take().
  void start() {
    ASSERT_EQ(midiSwitch(sys(), 0, 1), 0);
    h.tick();  // plays channel 3's volume 100
    h.take();
  }
};

}  // namespace

TEST_F(Controls, ChannelScaleWhilePlayingSendsTheScaledVolume) {
  start();
  // A scale of 128 is full volume: 100 x 64 / 128 = 50, which is 0x32.
  EXPECT_EQ(midiSetVolumeScale(sys(), 0, 3, 64), 0);
  EXPECT_EQ(hex(h.take()), "b3 07 32");
  // Going back to 128 gives 100 again, because the scale applies to the remembered channel volume
  // and not to the 50 sent last.
  EXPECT_EQ(midiSetVolumeScale(sys(), 0, 0x103, 128), 0);  // 259 is channel 3
  EXPECT_EQ(hex(h.take()), "b3 07 64");
}

TEST_F(Controls, ChannelScaleWhileStoppedReachesTheOutputAtTheNextStart) {
  start();
  ASSERT_EQ(midiSwitch(sys(), 0, 0), 0);
  // Drops whatever start and stop have sent, so the empty buffer below speaks for the setter
  // alone.
  h.take();
  EXPECT_EQ(midiSetVolumeScale(sys(), 0, 3, 64), 0);
  EXPECT_EQ(h.buffer(0)->used, 0u);
  // The switch itself sends the scaled volume; no tick runs before the bytes are taken.
  ASSERT_EQ(midiSwitch(sys(), 0, 1), 0);
  EXPECT_EQ(hex(h.take()), "b3 07 32");
}

TEST_F(Controls, MasterScaleSendsAllSixteenChannelsOnlyWhilePlaying) {
  EXPECT_EQ(midiSetVolumeScale(sys(), 0, 255, 64), 0);
  EXPECT_EQ(h.ps().masterVolume, 64);
  EXPECT_EQ(h.buffer(0)->used, 0u);
  start();
  // 0x1FF is cut to 255, the number that addresses the master scale. Sixteen messages of three
  // bytes make the 48 bytes expected below.
  EXPECT_EQ(midiSetVolumeScale(sys(), 0, 0x1FF, 128), 0);
  Bytes out = h.take();
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + 12)), "b0 07 7f b1 07 7f b2 07 7f b3 07 64");
}

TEST_F(Controls, BadChannelsAndSlotsChangeNothing) {
  // The values on either side of the valid numbers: 16 follows the last channel, 254 comes just
  // before 255.
  for (uint32_t c : {16u, 254u}) {
    EXPECT_EQ(midiSetVolumeScale(sys(), 0, c, 1), -1);
    EXPECT_EQ(midiSetChannelVolume(sys(), 0, c, 1), -1);
  }
  EXPECT_EQ(h.ps().masterVolume, 128);
  for (int ch = 0; ch < 16; ++ch) {
    EXPECT_EQ(h.ps().chVolumeScale[ch], 128);
    EXPECT_EQ(h.ps().chVolume[ch], 127);
  }
  // Slot 1 does not exist here. Setters report that with -1, getters with 0.
  EXPECT_EQ(midiSetVolumeScale(sys(), 1, 0, 1), -1);
  EXPECT_EQ(midiSetChannelVolume(sys(), 1, 0, 1), -1);
  EXPECT_EQ(midiSetTempo(sys(), 1, 120), -1);
  EXPECT_EQ(midiSetTempoScale(sys(), 1, 256), -1);
  EXPECT_EQ(midiGetTempo(sys(), 1), 0);
  EXPECT_EQ(midiGetTempoScale(sys(), 1), 0);
}

TEST_F(Controls, ChannelVolumeIsCappedCutAndRemembered) {
  EXPECT_EQ(midiSetChannelVolume(sys(), 0, 255, 200), 0);
  for (int ch = 0; ch < 16; ++ch) {
    EXPECT_EQ(h.ps().chVolume[ch], 127);
    EXPECT_EQ(h.ps().chShadow[ch].volume, 127);
  }
  // The cut to 8 bits comes before the cap at 127: 0x105 becomes 5, whereas capping first would
  // store 127.
  EXPECT_EQ(midiSetChannelVolume(sys(), 0, 0, 0x105), 0);
  EXPECT_EQ(h.ps().chVolume[0], 5);
  EXPECT_EQ(h.buffer(0)->used, 0u);  // stopped: nothing sent
  start();
  // Written straight into the state so that no message goes out; the setter below then sends 100 x
  // 64 / 128 = 50.
  h.ps().chVolumeScale[2] = 64;
  EXPECT_EQ(midiSetChannelVolume(sys(), 0, 2, 100), 0);
  EXPECT_EQ(hex(h.take()), "b2 07 32");
}

TEST_F(Controls, EachVolumeSetterWritesItsOwnFieldsOnly) {
  struct Case {
    const char *what;
    bool scale;  // midiSetVolumeScale, else midiSetChannelVolume
    uint32_t channel, value;
    // With -1 for both, no channel counts as written, and the negative first marks the master
    // case.
    int first, last;  // the channels written (none: -1)
    // The value after cut and cap. Scales are not capped at 127, so 200 stays 200; volume 0x1C8 is
    // cut to 200, then capped to 127.
    uint8_t stored;
  } cases[] = {
      {"scale of the last channel", true, 15, 64, 15, 15, 64},
      {"scale of the first channel", true, 0x100, 200, 0, 0, 200},
      {"master scale", true, 255, 32, -1, -1, 32},
      {"volume of the last channel", false, 15, 90, 15, 15, 90},
      {"volume of all channels, cut and capped", false, 0x1FF, 0x1C8, 0, 15, 127},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PlayerState &ps = h.ps();
    ps.masterVolume = 128;
    for (int ch = 0; ch < 16; ++ch) {
      ps.chVolumeScale[ch] = 128;
      ps.chVolume[ch] = 127;
      // No case stores 255, so a write to the shadow shows even where chVolume is 127 before and
      // after, as in the last case.
      ps.chShadow[ch].volume = 255;
    }
    if (c.scale)
      ASSERT_EQ(midiSetVolumeScale(sys(), 0, c.channel, c.value), 0);
    else
      ASSERT_EQ(midiSetChannelVolume(sys(), 0, c.channel, c.value), 0);
    EXPECT_EQ(ps.masterVolume, c.scale && c.first < 0 ? c.stored : 128);
    for (int ch = 0; ch < 16; ++ch) {
      const bool written = ch >= c.first && ch <= c.last;
      EXPECT_EQ(ps.chVolumeScale[ch], c.scale && written ? c.stored : 128) << "channel " << ch;
      EXPECT_EQ(ps.chVolume[ch], !c.scale && written ? c.stored : 127) << "channel " << ch;
      EXPECT_EQ(ps.chShadow[ch].volume, !c.scale && written ? c.stored : 255) << "channel " << ch;
    }
  }
}

TEST_F(Controls, TempoAndItsGetter) {
  struct Case {
    // The stored time is 60000000 / bpm rounded down, after bpm is cut to 8 bits: 376 becomes 120.
    // The getter does not go below 20 for a running tempo, so 7 reads back as 20.
    uint32_t bpm, usec;
    int32_t got;
  } cases[] = {{120, 500000, 120},
               {376, 500000, 120},
               {7, 8571428, 20},
               {255, 235294, 255},
               {256, 0, 0}};  // low 8 bits 0: a tempo of 0, the clock stands still
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    EXPECT_EQ(midiSetTempo(sys(), 0, c.bpm), 0);
    EXPECT_EQ(h.ps().usecPerBeat, c.usec) << c.bpm;
    EXPECT_EQ(midiGetTempo(sys(), 0), c.got) << c.bpm;
  }
  // Relies on the tempo of 0 being the last case in the table.
  EXPECT_EQ(h.ps().tickPeriod, 0u);
  // The setter cannot reach 300 because of its 8-bit cut, so the field is written directly to show
  // the getter's upper limit of 255.
  h.ps().usecPerBeat = 200000;  // 300 beats per minute, as a tempo event can set
  EXPECT_EQ(midiGetTempo(sys(), 0), 255);
}

TEST_F(Controls, TempoScaleAndItsGetter) {
  // 256 is normal speed, so 512 halves the tick period from 666666 to 333333.
  EXPECT_EQ(midiSetTempoScale(sys(), 0, 512), 0);
  EXPECT_EQ(h.ps().tickPeriod, 333333u);
  EXPECT_EQ(midiGetTempoScale(sys(), 0), 512);
  EXPECT_EQ(midiGetTempo(sys(), 0), 120);            // the written tempo, not the speed
  EXPECT_EQ(midiSetTempoScale(sys(), 0, 65792), 0);  // cut to 256
  EXPECT_EQ(midiGetTempoScale(sys(), 0), 256);
  EXPECT_EQ(h.ps().tickPeriod, 666666u);
}

TEST_F(Controls, GettersAnswerZeroWithoutABlockAndSelectResets) {
  // The failed selection leaves slot 0 valid but without a block, so setters still return 0 here,
  // unlike for the missing slot 1.
  ASSERT_EQ(midiSelect(sys(), 0, 7), -1);
  EXPECT_EQ(midiGetTempo(sys(), 0), 0);
  EXPECT_EQ(midiGetTempoScale(sys(), 0), 0);
  // The setters still store their values; the next selection overwrites them.
  EXPECT_EQ(midiSetTempo(sys(), 0, 60), 0);
  EXPECT_EQ(midiSetTempoScale(sys(), 0, 100), 0);
  EXPECT_EQ(h.ps().usecPerBeat, 1000000u);
  // A successful selection restores 120 beats per minute and scale 256, so tempo settings must be
  // made after it to last.
  ASSERT_EQ(midiSelect(sys(), 0, 0), 0);
  EXPECT_EQ(h.ps().usecPerBeat, 500000u);
  EXPECT_EQ(midiGetTempoScale(sys(), 0), 256);
}
