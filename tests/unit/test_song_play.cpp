// The song player end to end, with the MIDI player: blocks played one after
// another through seqTick alone, with the exact bytes of every call checked.
//
// The clock: a 0.1 s interval and blocks of division 5 at the song's tempo
// of 120 make one MIDI tick per seqTick call, and a fade length of t tenths
// t song ticks. The first call after a block starts plays its ticks 0 and 1.
#include <gtest/gtest.h>

#include "song/internal.h"
#include "support/hex.h"
#include "test_song_fixture.h"

using kelvora::host::BlockSpec;
using kelvora::test::Cmd;
using kelvora::test::hex;
using kelvora::test::installRecorder;
using kelvora::test::song;
using kelvora::test::SongRig;

namespace {

constexpr uint32_t interval = 100000;
using Bytes = std::vector<uint8_t>;

BlockSpec block(Bytes events) { return BlockSpec{5, std::move(events), {}, {}, {}, {}}; }
// Note `key` on channel ch at tick 0, off at tick `length`, then the end.
BlockSpec noteBlock(uint8_t key, uint8_t length, uint8_t ch = 0) {
  return block({0x00, static_cast<uint8_t>(0x90 | ch), key, 0x64, length,
                static_cast<uint8_t>(0x80 | ch), key, 0x00, 0xFF, 0x2F, 0x00});
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A controller on all 16 channels, as sendToAllChannels sends it.
Bytes allChannels(uint8_t controller, uint8_t value) {
  Bytes out;
  for (uint8_t ch = 0; ch < 16; ++ch)
    out.insert(out.end(), {uint8_t(0xB0 | ch), controller, value});
  return out;
}
Bytes pan(uint8_t v) { return allChannels(10, v); }
// Sustain off and all notes off on all 16 channels (the pan at every block
// start marks each of them used).
Bytes releaseAll() {
  Bytes out;
  for (uint8_t ch = 0; ch < 16; ++ch)
    out.insert(out.end(), {uint8_t(0xB0 | ch), 64, 0, uint8_t(0xB0 | ch), 123, 0});
  return out;
}
// Controller 7 on all channels: channel volume 127 scaled by master / 128,
// except where `special` gives a channel's own scaled value.
Bytes volumes(uint8_t master, int specialCh = -1, uint8_t specialValue = 0) {
  Bytes out;
  for (uint8_t ch = 0; ch < 16; ++ch) {
    uint8_t v = ch == specialCh ? specialValue : static_cast<uint8_t>((127 * 128 * master) >> 14);
    out.insert(out.end(), {uint8_t(0xB0 | ch), 7, v});
  }
  return out;
}

class PlayRig : public SongRig {
 public:
  PlayRig(const Bytes &commands, const std::vector<BlockSpec> &blocks, int ports = 1)
      : SongRig(commands, blocks, ports, interval) {}
  Bytes take() { return h().take(); }
  // The bytes of n more seqTick calls.
  Bytes tick(int n = 1) {
    Bytes out;
    for (int i = 0; i < n; ++i) {
      h().tick();
      out = out + take();
    }
    return out;
  }
  uint32_t midiFlags() { return env().flags & (MIDI_PLAYING | MIDI_END); }
};

int count(const Bytes &bytes, const Bytes &what) {
  int n = 0;
  for (size_t i = 0; i + what.size() <= bytes.size(); ++i)
    if (std::equal(what.begin(), what.end(), bytes.begin() + static_cast<long>(i))) ++n;
  return n;
}

}  // namespace

// Three blocks with volume, pan, a repeat and a fade, played by seqTick alone.
TEST(SongPlay, ThreeBlocksWithVolumePanRepeatAndFadeByteForByte) {
  PlayRig r(song({{0xA0, 0x01, 0x60},  // 0: volume 96
                  {0xA0, 0x04, 0x20},  // 3: pan 32
                  {0xA0, 0x00, 0x00},  // 6: block 0
                  {0xA0, 0x05, 0x10},  // 9: pan + 16
                  {0xA0, 0x00, 0x01},  // 12: block 1
                  {0xA0, 0x11, 0x01},
                  {0xA1, 0x00, 0x09},  // 15: repeat once to 9
                  {0xA0, 0x07, 0x02},  // 21: fade length 2 ticks
                  {0xA0, 0x08, 0x00},  // 24: fade to 0
                  {0xA0, 0x00, 0x02},  // 27: block 2
                  {0xA0, 0x7F, 0x7F}}),
            {noteBlock(0x3C, 2), noteBlock(0x40, 1, 1),
             block({0x00, 0xB2, 0x07, 0x64, 0x00, 0x92, 0x43, 0x60, 0x04, 0x82, 0x43, 0x00, 0xFF,
                    0x2F, 0x00})});
  ASSERT_EQ(r.select(), 0);

  // The play call runs the commands up to block 0 and starts it.
  ASSERT_EQ(r.play(), 0);
  EXPECT_EQ(r.flags(), unsigned(SONG_PLAYING | SONG_MIDI));
  EXPECT_EQ(r.midiFlags(), unsigned(MIDI_PLAYING));
  EXPECT_EQ(r.env().selectedMidi, 0);
  EXPECT_EQ(r.ps().masterVolume, 96) << "the song volume is the master volume scale";
  EXPECT_EQ(r.ps().usecPerBeat, 500000u);
  EXPECT_EQ(hex(r.take()), hex(pan(32)));

  struct Call {
    Bytes bytes;
    int block;  // selected after the call
  } calls[] = {
      {{0x90, 0x3C, 0x64}, 0},
      // Block 0 ends; in the same call the song sets pan 48 and starts block 1.
      {Bytes{0x80, 0x3C} + releaseAll() + pan(48), 1},
      // Block 1 ends; the repeat sends the song back to the pan command.
      {Bytes{0x91, 0x40, 0x64, 0x81, 0x40} + releaseAll() + pan(64), 1},
      // Block 1 again; the repeat is used up; the fade is set up and block 2
      // starts at the fade's start volume, which is already applied.
      {Bytes{0x91, 0x40, 0x64, 0x81, 0x40} + releaseAll() + pan(64), 2},
      // Controller 7 of 100 scaled by 96/128 = 75; then the fade's first
      // step hands on 48: 127 -> 47 and channel 2's 100 -> 37.
      {Bytes{0xB2, 0x07, 75, 0x92, 0x43, 0x60} + volumes(48, 2, 37), 2},
      {volumes(0, 2, 0), 2},  // the fade's last step
      {{}, 2},
      // Block 2 ends and the song with it.
      {Bytes{0x82, 0x43} + releaseAll(), 2},
  };
  int n = 1;
  for (const Call &c : calls) {
    EXPECT_EQ(hex(r.tick()), hex(c.bytes)) << "seqTick call " << n;
    EXPECT_EQ(r.env().selectedMidi, c.block) << "seqTick call " << n;
    ++n;
  }
  EXPECT_EQ(r.flags(), unsigned(SONG_END));
  EXPECT_EQ(r.midiFlags(), unsigned(MIDI_END));
  EXPECT_EQ(r.ps().songVolume, 0);
  EXPECT_EQ(r.ps().masterVolume, 0);
  EXPECT_EQ(r.pos(), 33);
  EXPECT_EQ(hex(r.tick()), "") << "an ended song sends nothing more";
  EXPECT_EQ(r.lines(), "");
}

TEST(SongPlay, RepeatedBlockPlaysCountPlusOneTimes) {
  PlayRig r(song({{0xA0, 0x00, 0x01}, {0xA0, 0x11, 0x02}, {0xA1, 0x00, 0x00}, {0xA0, 0x7F, 0x7F}}),
            {noteBlock(0x30, 1), noteBlock(0x31, 1)});
  auto &rec = installRecorder(r.env());
  ASSERT_EQ(r.select(), 0);
  r.play();
  Bytes all = r.take();
  for (int i = 0; i < 10 && !(r.env().flags & SONG_END); ++i) all = all + r.tick();
  EXPECT_EQ(count(all, {0x90, 0x31, 0x64}), 3);
  EXPECT_EQ(count(all, {0x90, 0x30, 0x64}), 0);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1].iteration, 2);
  EXPECT_EQ(rec.calls[1].position, reinterpret_cast<uintptr_t>(r.start() + 9));
  EXPECT_EQ(r.flags(), unsigned(SONG_END));
}

TEST(SongPlay, ControlCommandsHaltAndSilence) {
  PlayRig r(song({{0xA0, 0x00, 0x00},
                  {0xA0, 0x7F, 0x00},
                  {0xA0, 0x7F, 0x01},
                  {0xA0, 0x00, 0x01},
                  {0xA0, 0x7F, 0x7F}}),
            {noteBlock(0x30, 1), noteBlock(0x31, 1)});
  ASSERT_EQ(r.select(), 0);
  r.play();
  r.take();
  // Block 0 ends; all sound off goes to the 16 channels, then block 1 starts.
  EXPECT_EQ(hex(r.tick()), hex(Bytes{0x90, 0x30, 0x64, 0x80, 0x30} + releaseAll() +
                               allChannels(120, 0) + pan(64)));
  EXPECT_EQ(r.env().selectedMidi, 1);
}

TEST(SongPlay, PauseHaltsTheBlockAndTheFadeAndPlayResumesBoth) {
  PlayRig r(song({{0xA0, 0x07, 0x04}, {0xA0, 0x08, 0x00}, {0xA0, 0x00, 0x00}, {0xA0, 0x7F, 0x7F}}),
            {noteBlock(0x30, 6)});
  ASSERT_EQ(r.select(), 0);
  r.play();
  r.take();
  r.tick();  // ticks 0 and 1; fade 128 -> 96
  r.tick();  // tick 2; fade 64
  EXPECT_EQ(r.ps().masterVolume, 64);
  ASSERT_EQ(r.pause(), 0);
  EXPECT_EQ(r.flags(), unsigned(SONG_MIDI));
  EXPECT_EQ(r.midiFlags(), 0u);
  EXPECT_EQ(hex(r.take()), hex(releaseAll())) << "the used channels are released";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(hex(r.tick()), "") << "nothing moves while paused";
  EXPECT_EQ(r.env().currentTick, 2u);
  EXPECT_EQ(r.ps().fadeLeft, 2u);

  ASSERT_EQ(r.play(), 0);
  EXPECT_EQ(r.flags(), unsigned(SONG_PLAYING | SONG_MIDI));
  EXPECT_EQ(r.midiFlags(), unsigned(MIDI_PLAYING));
  EXPECT_EQ(hex(r.take()), "") << "nothing was remembered to re-send";
  EXPECT_EQ(hex(r.tick()), hex(volumes(32))) << "tick 3; the fade goes on from where it stood";
  EXPECT_EQ(r.env().currentTick, 3u);
  EXPECT_EQ(hex(r.tick()), hex(volumes(0)));
  r.tick();
  EXPECT_EQ(hex(r.tick()), hex(Bytes{0x80, 0x30} + releaseAll())) << "ends at tick 6";
  EXPECT_EQ(r.flags(), unsigned(SONG_END));
}

TEST(SongPlay, StopHaltsCompletesTheFadeAndPlaysAgainFromTheStart) {
  PlayRig r(song({{0xA0, 0x07, 0x04}, {0xA0, 0x08, 0x00}, {0xA0, 0x00, 0x00}, {0xA0, 0x7F, 0x7F}}),
            {noteBlock(0x30, 6)});
  ASSERT_EQ(r.select(), 0);
  r.play();
  r.tick();
  ASSERT_EQ(r.stop(), 0);
  EXPECT_EQ(r.flags(), 0u);
  EXPECT_EQ(r.midiFlags(), 0u);
  EXPECT_EQ(r.pos(), 0);
  EXPECT_EQ(r.ps().songVolume, 0) << "the fade is completed";
  EXPECT_EQ(r.ps().fadeLeft, 0u);
  r.take();
  EXPECT_EQ(hex(r.tick()), "");
  ASSERT_EQ(r.play(), 0);
  EXPECT_EQ(r.ps().masterVolume, 0)
      << "volume 0 from the completed fade, no new fade (same target)";
  EXPECT_EQ(hex(r.take()), hex(pan(64)));
  EXPECT_EQ(hex(r.tick()), hex(Bytes{0x90, 0x30, 0x64}));
}

TEST(SongPlay, StopInTheMiddleOfARepeatForgetsItsCount) {
  PlayRig r(song({{0xA0, 0x00, 0x00}, {0xA0, 0x11, 0x01}, {0xA1, 0x00, 0x00}, {0xA0, 0x7F, 0x7F}}),
            {noteBlock(0x30, 2)});
  ASSERT_EQ(r.select(), 0);
  r.play();
  r.tick(3);  // the first pass ends in call 2; the second one is under way
  ASSERT_EQ(r.env().flags & SONG_PLAYING, unsigned(SONG_PLAYING));
  r.stop();
  r.take();
  r.play();
  Bytes all;
  for (int i = 0; i < 10; ++i) all = all + r.tick();
  EXPECT_EQ(count(all, {0x90, 0x30, 0x64}), 2) << "two passes after the restart";
  EXPECT_EQ(r.flags(), unsigned(SONG_END));
}

TEST(SongPlay, ClientHaltingTheBlockLetsTheSongGoOn) {
  for (bool bySelect : {false, true}) {
    PlayRig r(song({{0xA0, 0x00, 0x00}, {0xA0, 0x00, 0x01}, {0xA0, 0x7F, 0x7F}}),
              {noteBlock(0x30, 8), noteBlock(0x31, 1)});
    ASSERT_EQ(r.select(), 0);
    r.play();
    r.tick();
    if (bySelect)
      midiSelect(r.sys(), 0, 0);
    else
      midiSwitch(r.sys(), 0, 0);
    r.take();
    EXPECT_EQ(hex(r.tick()), hex(pan(64))) << "the song tick starts block 1";
    EXPECT_EQ(r.env().selectedMidi, 1);
    EXPECT_EQ(hex(r.tick()), hex(Bytes{0x90, 0x31, 0x64, 0x80, 0x31} + releaseAll()));
    EXPECT_EQ(r.flags(), unsigned(SONG_END));
  }
}

TEST(SongPlay, SettersReachTheMidiPlayerOnlyWhileASongBlockIsCurrent) {
  PlayRig r(song({{0xA0, 0x00, 0x00}, {0xA0, 0x7F, 0x7F}}), {noteBlock(0x30, 8)});
  ASSERT_EQ(r.select(), 0);
  // Stopped: only stored.
  songSetVolume(r.sys(), 0, 64);
  songSetTempo(r.sys(), 0, 60);
  songSetTempoScale(r.sys(), 0, 512);
  EXPECT_EQ(r.ps().masterVolume, 128);
  EXPECT_EQ(r.ps().tempoScale, 0xCDCDCDCDu) << "no block selected yet";
  r.play();
  EXPECT_EQ(r.ps().masterVolume, 64);
  EXPECT_EQ(r.ps().usecPerBeat, 1000000u);
  EXPECT_EQ(r.ps().tempoScale, 512u);
  r.tick();
  r.take();
  // Playing: at once, with the volumes sent.
  songSetMasterVolume(r.sys(), 0, 64);
  EXPECT_EQ(hex(r.take()), hex(volumes(32)));
  // Paused: reaches the player at once, sends nothing.
  r.pause();
  r.take();
  songSetVolume(r.sys(), 0, 128);
  songSetTempo(r.sys(), 0, 5);
  songSetTempoScale(r.sys(), 0, 256);
  EXPECT_EQ(r.ps().masterVolume, 64);
  EXPECT_EQ(r.ps().songTempo, 10);
  EXPECT_EQ(r.ps().usecPerBeat, 6000000u);
  EXPECT_EQ(r.ps().tempoScale, 256u);
  EXPECT_EQ(hex(r.take()), "");
}

TEST(SongPlay, MasterVolume255EqualsTheInitialAppliedVolumeAndIsNotHandedOn) {
  PlayRig r(song({{0xA0, 0x00, 0x00}, {0xA0, 0x7F, 0x7F}}), {noteBlock(0x30, 8)});
  midiSetVolumeScale(r.sys(), 0, 255, 77);
  ASSERT_EQ(r.select(), 0);
  songSetMasterVolume(r.sys(), 0, 255);
  r.play();
  EXPECT_EQ(r.ps().appliedVolume, 255);
  EXPECT_EQ(r.ps().masterVolume, 77) << "the MIDI player keeps its earlier scale";
  songSetVolume(r.sys(), 0, 64);
  EXPECT_EQ(r.ps().masterVolume, 127) << "64 x 255 / 128";
}

namespace {

// Song S with blocks 5 and 6 that play notes 0x35 and 0x36 for 3 ticks.
std::vector<BlockSpec> sBlocks() {
  std::vector<BlockSpec> blocks;
  for (uint8_t i = 0; i < 7; ++i) blocks.push_back(noteBlock(static_cast<uint8_t>(0x30 + i), 3));
  return blocks;
}
Bytes songS() {
  return song({{0xA0, 0x01, 0x40},
               {0xA0, 0x00, 0x05},
               {0xA0, 0x04, 0x20},
               {0xA0, 0x00, 0x06},
               {0xA0, 0x7F, 0x7F}});
}

}  // namespace

TEST(SongLocatePlay, StoppedSongPlaysFromTheLocatedBlock) {
  struct Case {
    uint32_t target, options;
    int block;
    uint8_t pan, master;
  } cases[] = {
      {1, SONG_LOCATE_DIRECT, 6, 64, 128},
      {1, 0, 6, 32, 128},
      {0, 0, 5, 64, 64},
      {1, SONG_LOCATE_DEFER, 6, 32, 128},  // not playing: at once
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    PlayRig r(songS(), sBlocks());
    ASSERT_EQ(r.select(), 0);
    ASSERT_EQ(r.locate(c.target, c.options), 0);
    ASSERT_EQ(r.play(), 0);
    EXPECT_EQ(r.env().selectedMidi, c.block) << c.target << "/" << c.options;
    EXPECT_EQ(hex(r.take()), hex(pan(c.pan))) << c.target << "/" << c.options;
    EXPECT_EQ(r.ps().masterVolume, c.master) << c.target << "/" << c.options;
  }
}

TEST(SongLocatePlay, DeferredLocateWaitsForTheBlockToEnd) {
  struct Case {
    uint32_t options;
    uint8_t master;
  } cases[] = {{SONG_LOCATE_DEFER | SONG_LOCATE_DIRECT, 128}, {SONG_LOCATE_DEFER, 64}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    PlayRig r(songS(), sBlocks());
    ASSERT_EQ(r.select(), 0);
    ASSERT_EQ(r.locate(1, SONG_LOCATE_DIRECT), 0);
    r.play();
    r.tick();
    ASSERT_EQ(r.env().selectedMidi, 6);
    r.take();
    ASSERT_EQ(r.locate(0, c.options), 0);
    EXPECT_EQ(r.ps().locateFlags & 3, c.options & SONG_LOCATE_DIRECT ? 1 : 3);
    EXPECT_EQ(hex(r.tick()), "") << "block 6 plays on";
    EXPECT_EQ(r.env().selectedMidi, 6);
    // Block 6 ends at tick 3; block 5 starts in the same call.
    EXPECT_EQ(hex(r.tick()), hex(Bytes{0x80, 0x36} + releaseAll() + pan(64)));
    EXPECT_EQ(r.env().selectedMidi, 5);
    EXPECT_EQ(r.ps().masterVolume, c.master) << "replay runs the volume command first";
    EXPECT_EQ(r.flags(), unsigned(SONG_PLAYING | SONG_MIDI));
    EXPECT_EQ(r.ps().locateFlags, LOCATE_REPEAT_SKIP);
  }
}

TEST(SongLocatePlay, LaterDeferredLocateReplacesTheTargetAnd300Becomes44) {
  // Pan i then block 0, fifty times: replay of target n sets pan n.
  std::vector<uint8_t> cmds;
  for (uint8_t i = 0; i < 50; ++i) cmds.insert(cmds.end(), {0xA0, 0x04, i, 0xA0, 0x00, 0x00});
  cmds.insert(cmds.end(), {0xA0, 0x7F, 0x7F});
  PlayRig r(cmds, {noteBlock(0x30, 3)});
  ASSERT_EQ(r.select(), 0);
  r.play();
  r.take();
  ASSERT_EQ(r.locate(7, SONG_LOCATE_DEFER | SONG_LOCATE_DIRECT), 0);
  ASSERT_EQ(r.locate(300, SONG_LOCATE_DEFER), 0);
  EXPECT_EQ(r.ps().locateTarget, 44);
  Bytes bytes = r.tick(3);  // block 0 ends at tick 3, in call 3
  EXPECT_EQ(r.pos(), 44 * 6 + 6) << "behind play command 44";
  EXPECT_EQ(count(bytes, pan(44)), 1);
  EXPECT_EQ(r.locate(300, 0), -1) << "at once the whole target is used: there is no block 300";
  EXPECT_EQ(r.flags(), unsigned(SONG_END));
  EXPECT_EQ(r.midiFlags(), 0u) << "the block was halted";
}

TEST(SongLocatePlay, ImmediateLocateWhilePlayingHaltsAndPlaysOn) {
  PlayRig r(songS(), sBlocks());
  ASSERT_EQ(r.select(), 0);
  r.play();
  r.tick();
  r.ps().fadeLength = 10;
  kv::setUpFade(r.ps(), 0);
  r.take();
  ASSERT_EQ(r.locate(1, SONG_LOCATE_DIRECT), 0);
  EXPECT_EQ(r.ps().songVolume, 0) << "the fade is completed";
  EXPECT_EQ(r.env().selectedMidi, 6);
  EXPECT_EQ(r.flags(), unsigned(SONG_PLAYING | SONG_MIDI));
  EXPECT_EQ(hex(r.take()), hex(releaseAll() + pan(64))) << "block 5 released, block 6 started";
}

TEST(SongLocatePlay, PausedSongBecomesStoppedAtTheNewPlace) {
  PlayRig r(songS(), sBlocks());
  ASSERT_EQ(r.select(), 0);
  r.play();
  r.tick();
  r.pause();
  ASSERT_EQ(r.locate(1, SONG_LOCATE_DEFER | SONG_LOCATE_DIRECT), 0);
  EXPECT_EQ(r.flags(), 0u);
  EXPECT_EQ(r.pos(), 9);
  EXPECT_EQ(r.env().selectedMidi, 5) << "the halted block stays selected";
  r.take();
  r.play();
  EXPECT_EQ(r.env().selectedMidi, 6);
}

TEST(SongLocatePlay, RepeatSkipHoldsUntilOneOfItsEvents) {
  // [0] block 1, [3] repeat to 0 (twice), [9] block 2, [12] block 1 again,
  // [15] repeat to 12 (once), [21] end.
  PlayRig r(song({{0xA0, 0x00, 0x01},
                  {0xA0, 0x11, 0x02},
                  {0xA1, 0x00, 0x00},
                  {0xA0, 0x00, 0x02},
                  {0xA0, 0x00, 0x01},
                  {0xA0, 0x11, 0x01},
                  {0xA1, 0x00, 0x0C},
                  {0xA0, 0x7F, 0x7F}}),
            {noteBlock(0x30, 1), noteBlock(0x31, 1), noteBlock(0x32, 1)});
  ASSERT_EQ(r.select(), 0);
  ASSERT_EQ(r.locate(1, 0), 0);  // replay: behind block 1, over the first repeat
  EXPECT_EQ(r.pos(), 3);
  r.play();
  Bytes all = r.take();
  for (int i = 0; i < 10 && !(r.env().flags & SONG_END); ++i) all = all + r.tick();
  EXPECT_EQ(count(all, {0x90, 0x32, 0x64}), 1);
  EXPECT_EQ(count(all, {0x90, 0x31, 0x64}), 1)
      << "the skip still holds after the located block: the second repeat is passed over too";
  EXPECT_EQ(r.flags(), unsigned(SONG_END));
}
