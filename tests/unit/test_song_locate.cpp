// The locate scan on song data: direct and replay targets, repeats stepped
// over, targets beyond the end, faulty data, and what a locate leaves.
#include <gtest/gtest.h>

#include "song/internal.h"
#include "test_song_fixture.h"

using kelvora::test::Cmd;
using kelvora::test::song;
using kelvora::test::SongRig;

namespace {

const Cmd endSong = {0xA0, 0x7F, 0x7F};

// Song S: volume 64, block 5, pan 32, block 6, end. Neither block exists in
// these images, so a play after the locate runs to the end at once.
std::vector<uint8_t> songS() {
  // Each command takes three bytes: volume at 0, block 5 at 3, pan at 6, block 6 at 9 and the end
  // at 12, 15 bytes in all. The expected positions below are these offsets.
  return song(
      {{0xA0, 0x01, 0x40}, {0xA0, 0x00, 0x05}, {0xA0, 0x04, 0x20}, {0xA0, 0x00, 0x06}, endSong});
}

// Block 1, a repeat of it, block 2, end.
std::vector<uint8_t> repeatedSong() {
  // The repeat takes two entries, the command at 3 and its A1 record at 6, which puts block 2 at
  // 9.
  return song(
      {{0xA0, 0x00, 0x01}, {0xA0, 0x11, 0x02}, {0xA1, 0x00, 0x00}, {0xA0, 0x00, 0x02}, endSong});
}

}  // namespace

TEST(SongLocate, FindsTheTargetDirectOrJustBehindTheBlockBefore) {
  struct Case {
    std::vector<uint8_t> (*data)();
    // Targets count the play commands from 0 in the order they stand in the data, whatever their
    // block numbers.
    uint32_t target, options;
    long pos;
  } cases[] = {
      {songS, 1, SONG_LOCATE_DIRECT, 9},  // on A0 00 06
      {songS, 1, 0, 6},                   // on A0 04 20, behind block 5
      {songS, 0, 0, 0},                   // replay of the first block: the song start
      {songS, 0, SONG_LOCATE_DIRECT, 3},
      {songS, 1, SONG_LOCATE_DEFER | SONG_LOCATE_DIRECT, 9},  // not playing: at once
      {songS, 1, 0xFFFFFFF0u | SONG_LOCATE_DIRECT, 9},        // other bits ignored
      {repeatedSong, 1, SONG_LOCATE_DIRECT, 9},  // block 2: the repeat counts block 1 once
      {repeatedSong, 1, 0, 3},                   // behind A0 00 01, before the repeat
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    SongRig r(c.data());
    ASSERT_EQ(r.select(), 0);
    r.env().flags |= SONG_END;  // a locate makes an ended song playable again
    EXPECT_EQ(r.locate(c.target, c.options), 0) << c.target << "/" << c.options;
    EXPECT_EQ(r.pos(), c.pos) << c.target << "/" << c.options;
    EXPECT_EQ(r.flags(), 0u) << "stopped at the new position";
    // A successful locate leaves this flag set; a failed one leaves 0.
    EXPECT_EQ(r.ps().locateFlags, LOCATE_REPEAT_SKIP);
    EXPECT_EQ(r.lines(), "");
  }
}

TEST(SongLocate, ReplayRunsTheCommandsBetweenTheBlocks) {
  {
    SongRig r(songS());
    ASSERT_EQ(r.select(), 0);
    // The song now stands at 6, so play meets the pan command but not the volume command at 0.
    ASSERT_EQ(r.locate(1, 0), 0);
    r.play();
    EXPECT_EQ(r.ps().songPan, 32);
    EXPECT_EQ(r.ps().songVolume, 128) << "the volume command before block 5 is not run";
  }
  {
    SongRig r(songS());
    ASSERT_EQ(r.select(), 0);
    ASSERT_EQ(r.locate(1, SONG_LOCATE_DIRECT), 0);
    r.play();
    EXPECT_EQ(r.ps().songPan, 64) << "direct: nothing before the target runs";
    EXPECT_EQ(r.ps().songVolume, 128);
  }
  {
    SongRig r(songS());
    ASSERT_EQ(r.select(), 0);
    // There is no block before target 0, so the replay starts at 0 and the volume command runs.
    ASSERT_EQ(r.locate(0, 0), 0);
    r.play();
    EXPECT_EQ(r.ps().songVolume, 64);
  }
}

TEST(SongLocate, KeepsTheSongParameters) {
  SongRig r(songS());
  ASSERT_EQ(r.select(), 0);
  songSetVolume(r.sys(), 0, 20);
  songSetTempo(r.sys(), 0, 90);
  // The length must be set before setUpFade, which takes its ticks from it; with length 0, or a
  // target equal to the volume of 20, no fade would be running.
  r.ps().fadeLength = 5;
  kv::setUpFade(r.ps(), 100);
  ASSERT_EQ(r.locate(1, SONG_LOCATE_DIRECT), 0);
  // The scan passes the volume command at 0 without running it, otherwise this would be 64.
  EXPECT_EQ(r.ps().songVolume, 20);
  EXPECT_EQ(r.ps().songTempo, 90);
  EXPECT_EQ(r.ps().fadeLeft, 5u) << "a locate while stopped leaves the fade alone";
}

TEST(SongLocate, TargetBeyondTheEndEndsTheSong) {
  // The song has play commands 0 and 1, so 2 is the first target beyond them; the largest value
  // must not be taken as negative.
  for (uint32_t target : {2u, 3u, 0xFFFFFFFFu}) {
    SongRig r(songS());
    ASSERT_EQ(r.select(), 0);
    EXPECT_EQ(r.locate(target, SONG_LOCATE_DIRECT), -1) << target;
    EXPECT_EQ(r.flags(), unsigned(SONG_END));
    EXPECT_EQ(r.ps().locateFlags, 0);
    EXPECT_EQ(r.pos(), 15) << "the scan stops behind the end command";
    EXPECT_EQ(r.lines(), "");
  }
}

TEST(SongLocate, ImmediateTargetIsUsedWhole) {
  std::vector<uint8_t> cmds;
  // Play command k stands at 6k + 3. A target cut to eight bits would turn 300 into 300 - 256 =
  // 44.
  for (int i = 0; i < 302; ++i) cmds.insert(cmds.end(), {0xA0, 0x01, 0x10, 0xA0, 0x00, 0x09});
  cmds.insert(cmds.end(), endSong.begin(), endSong.end());
  SongRig r(cmds);
  ASSERT_EQ(r.select(), 0);
  EXPECT_EQ(r.locate(300, SONG_LOCATE_DIRECT), 0);
  EXPECT_EQ(r.pos(), 6 * 300 + 3) << "on play command 300, not 44";
  // The expected place lies before the position left by the first locate, so the scan has to begin
  // at the song start again.
  EXPECT_EQ(r.locate(300, 0), 0);
  EXPECT_EQ(r.pos(), 6 * 300) << "behind play command 299";
}

TEST(SongLocate, FaultyDataEndsTheSongWithOneLine) {
  struct Case {
    std::vector<uint8_t> commands;
    // Bytes of the song that remain, with 0 for no cut. A cut at 5 leaves two bytes of the command
    // at 3; a cut at 8 leaves two of the record at 6.
    uint32_t cutAt;
    const char *line;
  } cases[] = {
      {song({{0xA0, 0x00, 0x01}, {0xA0, 0x11, 0x02}, {0xA2, 0x00, 0x00}, {0xA0, 0x00, 0x02}}), 0,
       "searchPlay loop ofst staus error a2\n"},
      {song({{0xA0, 0x00, 0x01}, {0x55, 0x00, 0x00}}), 0, "searchPlay unknown status 55\n"},
      {song({{0xA0, 0x00, 0x01}, {0xA0, 0x00, 0x02}}), 5, "searchPlay command outside data at 3\n"},
      {song({{0xA0, 0x00, 0x01}, {0xA0, 0x11, 0x02}, {0xA1, 0x00, 0x00}}), 8,
       "searchPlay repeat record outside data at 6\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    SongRig r(c.commands);
    ASSERT_EQ(r.select(), 0);
    if (c.cutAt) r.cutDataAt(c.cutAt);
    // Target 1 makes the scan go past the first block and into the fault; target 0 would be found
    // before it.
    EXPECT_EQ(r.locate(1, SONG_LOCATE_DIRECT), -1) << c.line;
    EXPECT_EQ(r.lines(), c.line);
    EXPECT_EQ(r.flags(), unsigned(SONG_END)) << c.line;
    EXPECT_EQ(r.ps().locateFlags, 0);
  }
}

TEST(SongLocate, PassesOverCommandsThePlayerWouldRefuse) {
  // A0 7F ends the scan only with 7F as its third byte: with 05 it is passed over, and the block
  // at 6 is still found.
  SongRig r(song({{0xA0, 0x09, 0x00}, {0xA0, 0x7F, 0x05}, {0xA0, 0x00, 0x01}, endSong}));
  ASSERT_EQ(r.select(), 0);
  EXPECT_EQ(r.locate(0, SONG_LOCATE_DIRECT), 0);
  EXPECT_EQ(r.pos(), 6);
  EXPECT_EQ(r.lines(), "");
}

TEST(SongLocate, NeedsASelectedSong) {
  SongRig r(songS());
  // This rig has had no select, so even a target that exists in the data is refused.
  EXPECT_EQ(r.locate(0, 0), -1);
  EXPECT_EQ(songLocate(r.sys(), 1, 0, 0), -1);
  EXPECT_EQ(songLocate(nullptr, 0, 0, 0), -1);
}
