// Song selection and transport, and the interpreter's commands and errors,
// on songs whose play commands name blocks that do not exist, so that a
// whole song runs inside one play call.
#include <gtest/gtest.h>

#include <cstring>

#include "song/internal.h"
#include "support/hex.h"
#include "test_song_fixture.h"

using kelvora::host::ImageOptions;
using kelvora::host::SongSpec;
using kelvora::host::writeSequenceData;
using kelvora::test::Cmd;
using kelvora::test::endOnlyBlock;
using kelvora::test::Harness;
using kelvora::test::song;
using kelvora::test::SongRig;

namespace {

// Songs built from three-byte commands are loaded into a harness, selected, and then driven
// through songSwitch, after which the tests read the player record, the flags, the position and
// the printed lines. Selecting has to come first, because play and stop are refused while no song
// is selected. A command such as noBlock is passed over without a message, so control reaches
// endSong, which sets SONG_END, before the play call returns and without a tick.
const Cmd endSong = {0xA0, 0x7F, 0x7F};
const Cmd noBlock = {0xA0, 0x00, 9};

// Stores v least significant byte first, one byte at a time, so `at` needs no alignment. The image
// must already hold at + 4 bytes, since nothing here grows it.
void putWord(std::vector<uint8_t> &img, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

TEST(SongSelect, RefusesWhatIsNotThereAndChangesNothing) {
  auto twoSongs = writeSequenceData({endOnlyBlock()}, {{song({endSong}), true}, {{}, false}});
  auto noSongs = writeSequenceData({endOnlyBlock()}, {}, ImageOptions{false});
  Harness h({twoSongs.bytes, noSongs.bytes});
  ASSERT_EQ(h.init(), 0);
  // Drops whatever init printed, so the empty text expected at the end shows that the refusals
  // themselves print nothing.
  h.clearLines();
  struct Case {
    uint32_t slot, index;
  } cases[] = {{0, 1},  // marked absent in the table
               {0, 2},
               {0, 0xFFFFFFFFu},
               {1, 0},  // slot 1 has no Song chunk
               {2, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    EXPECT_EQ(songSelect(h.system(), c.slot, c.index), -1) << c.slot << "/" << c.index;
    // Slot 2 was never loaded and has no environment to look at. For the two loaded slots, -1
    // means that no song is selected, which a refused call must leave so.
    if (c.slot < 2) {
      EXPECT_EQ(h.env(static_cast<int>(c.slot)).selectedSong, -1);
    }
  }
  EXPECT_EQ(songSelect(nullptr, 0, 0), -1);
  EXPECT_EQ(h.allLines(), "");
}

TEST(SongSelect, GivesTheParametersTheirDefaults) {
  SongRig r(song({endSong}));
  PlayerState &ps = r.ps();  // the harness fills the record with 0xCD
  // A position that is plainly in use, and below it an end flag already set, so that the checks
  // show select clearing both rather than finding them clear.
  ps.repeats[3].position = r.start();
  r.env().flags |= SONG_END;
  ASSERT_EQ(r.select(), 0);
  EXPECT_EQ(r.env().selectedSong, 0);
  EXPECT_EQ(ps.songStart, r.start());
  EXPECT_EQ(ps.songPos, r.start());
  EXPECT_EQ(ps.fadeLength, 0u);
  EXPECT_EQ(ps.fadeLeft, 0u);
  EXPECT_EQ(ps.songVolume, 128);
  EXPECT_EQ(ps.songMasterVolume, 128);
  // 255 differs from the default volume of 128, so the record does not claim that the song's
  // volume has already been handed on.
  EXPECT_EQ(ps.appliedVolume, 255);
  EXPECT_EQ(ps.locateFlags, 0);
  EXPECT_EQ(ps.songPan, 64);
  EXPECT_EQ(ps.songTempo, 120);
  EXPECT_EQ(ps.songTempoScale, 256);
  EXPECT_EQ(r.flags(), 0u);
  for (const RepeatEntry &e : ps.repeats) EXPECT_EQ(e.position, nullptr);
  EXPECT_EQ(ps.repeats[3].remaining, 0xCD) << "counts are left as they are";
  // Select clears the song's own flags but must keep LOADED, which r.flags() leaves out: it reads
  // 0 above while this bit is set.
  EXPECT_EQ(r.env().flags & LOADED, unsigned(LOADED));
}

TEST(SongSelect, RefusesASongThatStartsOutsideTheData) {
  auto image = writeSequenceData({endOnlyBlock()}, {{song({endSong}), true}});
  // Gives song 0 a start of almost 16 MiB, far past the end of this small image. The patch goes in
  // before the harness gets the bytes. Init still succeeds, so it is songSelect that has to check
  // the start.
  putWord(image.bytes, image.songOffset + 16, 0x00FFFFF0u);
  Harness h({image.bytes});
  ASSERT_EQ(h.init(), 0);
  h.clearLines();
  EXPECT_EQ(songSelect(h.system(), 0, 0), -1);
  EXPECT_EQ(h.allLines(), "songSelect song 0 starts outside data\n");
  EXPECT_EQ(h.env().selectedSong, -1);
}

TEST(SongSwitch, RefusesUnknownModesAndUnselectedSongs) {
  SongRig r(song({endSong}));
  EXPECT_EQ(r.play(), -1) << "no song selected";
  EXPECT_EQ(r.stop(), -1);
  ASSERT_EQ(r.select(), 0);
  // 3 lies just above mode 2, which starts play, and the other values try a negative number and
  // the largest one. A song is selected by now, so only the mode can be the reason for the
  // refusal.
  for (int32_t mode : {3, -1, 0x7FFFFFFF}) EXPECT_EQ(songSwitch(r.sys(), 0, mode), -1) << mode;
  EXPECT_EQ(songSwitch(r.sys(), 1, 2), -1) << "no such slot";
  EXPECT_EQ(r.flags(), 0u);
}

TEST(SongSwitch, SettingsOnlySongRunsWholeAndStaysEndedUntilStopped) {
  // Four commands of three bytes make 12, the position expected after the run: it rests behind the
  // end command, not on it. The missing block in the middle neither stops the song nor prints a
  // line.
  SongRig r(song({{0xA0, 0x01, 0x30}, {0xA0, 0x04, 0x10}, noBlock, endSong}));
  ASSERT_EQ(r.select(), 0);
  EXPECT_EQ(r.play(), 0);
  EXPECT_EQ(r.flags(), unsigned(SONG_END));
  EXPECT_EQ(r.pos(), 12);
  EXPECT_EQ(r.ps().songVolume, 0x30);
  EXPECT_EQ(r.ps().songPan, 0x10);

  // A marker value: if the second play ran the commands again, the first one would put 0x30 back.
  r.ps().songVolume = 1;
  EXPECT_EQ(r.play(), 0) << "an ended song does not start again";
  EXPECT_EQ(r.ps().songVolume, 1);
  EXPECT_EQ(r.flags(), unsigned(SONG_END));

  // Stop clears SONG_END and rewinds to offset 0. Both are needed before another play can carry
  // out the commands again.
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.flags(), 0u);
  EXPECT_EQ(r.pos(), 0);
  EXPECT_EQ(r.play(), 0);
  EXPECT_EQ(r.ps().songVolume, 0x30) << "played again from the start";
  EXPECT_EQ(r.lines(), "");
}

// The songs start from volume 128, pan 64 and tempo 120. Results are held to 0-128, 0-127 and
// 10-255: subtracting 0x28 from the volume gives 128 - 40 = 88, and subtracting 0x6F from the
// tempo gives 120 - 111 = 9, raised to 10. Clamping happens at each command, as the last case
// shows: tempo 0 becomes 10 first, and adding 3 then gives 13, not 10.
TEST(SongCommands, SetAddAndSubtractWithinTheirClamps) {
  struct Case {
    std::vector<uint8_t> commands;
    int volume, pan, tempo;
  } cases[] = {
      {song({{0xA0, 0x01, 0xFF}}), 128, 64, 120},
      {song({{0xA0, 0x01, 0x10}, {0xA0, 0x02, 0x05}}), 0x15, 64, 120},
      {song({{0xA0, 0x02, 0xFF}}), 128, 64, 120},
      {song({{0xA0, 0x03, 0xFF}}), 0, 64, 120},
      {song({{0xA0, 0x03, 0x28}}), 88, 64, 120},
      {song({{0xA0, 0x04, 0xFF}}), 128, 127, 120},
      {song({{0xA0, 0x05, 0x10}}), 128, 80, 120},
      {song({{0xA0, 0x05, 0xFF}}), 128, 127, 120},
      {song({{0xA0, 0x06, 0xFF}}), 128, 0, 120},
      {song({{0xA0, 0x21, 0x05}}), 128, 64, 10},
      {song({{0xA0, 0x22, 0xFF}}), 128, 64, 255},
      {song({{0xA0, 0x23, 0x6F}}), 128, 64, 10},
      {song({{0xA0, 0x23, 0xFF}}), 128, 64, 10},
      {song({{0xA0, 0x21, 0x00}, {0xA0, 0x22, 0x03}}), 128, 64, 13},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    std::vector<uint8_t> cmds = c.commands;
    // The table leaves out the end command, so it is added here. Without it the song would run off
    // its data and stop with an error instead of setting SONG_END.
    cmds.insert(cmds.end(), endSong.begin(), endSong.end());
    SongRig r(cmds);
    ASSERT_EQ(r.select(), 0);
    r.play();
    std::string what = kelvora::test::hex(c.commands);
    EXPECT_EQ(r.ps().songVolume, c.volume) << what;
    EXPECT_EQ(r.ps().songPan, c.pan) << what;
    EXPECT_EQ(r.ps().songTempo, c.tempo) << what;
    EXPECT_EQ(r.flags(), unsigned(SONG_END)) << what;
  }
}

// The length command comes first because the fade takes its ticks from it: 2 tenths are 200 ms, or
// 200 ticks of 1 ms. No tick passes inside the play call, so all 200 are still left, and
// songVolume keeps the starting value while the target is held apart.
TEST(SongCommands, FadeCommandsSetUpTheFadeWithoutSendingIt) {
  SongRig r(song({{0xA0, 0x07, 0x02}, {0xA0, 0x08, 0x00}, endSong}));  // 2 tenths at 1 ms
  ASSERT_EQ(r.select(), 0);
  r.play();
  EXPECT_EQ(r.ps().fadeLength, 200u);
  EXPECT_EQ(r.ps().fadeLeft, 200u);
  EXPECT_EQ(r.ps().fadeTarget, 0);
  EXPECT_EQ(r.ps().songVolume, 128);
  EXPECT_EQ(r.ps().appliedVolume, 255) << "nothing handed on yet";
}

TEST(SongCommands, ErrorsPrintOneLineAndStopTheSongAtItsStart) {
  struct Case {
    std::vector<uint8_t> commands;
    const char *line;
  } cases[] = {
      {song({{0xA0, 0x01, 0x10}, {0xA2, 0x00, 0x00}}), "playSong unknown status a2\n"},
      {song({{0x00, 0x00, 0x00}}), "playSong unknown status 00\n"},
      {song({{0xA0, 0x09, 0x00}}), "playSong unknown operation 09\n"},
      {song({{0xA0, 0x10, 0x00}}), "playSong unknown operation 10\n"},
      {song({{0xA0, 0x12, 0x00}}), "playSong unknown operation 12\n"},
      {song({{0xA0, 0x20, 0x00}}), "playSong unknown operation 20\n"},
      {song({{0xA0, 0x24, 0x00}}), "playSong unknown operation 24\n"},
      {song({{0xA0, 0x7E, 0x00}}), "playSong unknown operation 7e\n"},
      {song({{0xA0, 0x80, 0x00}}), "playSong unknown operation 80\n"},
      {song({{0xA0, 0xFF, 0x7F}}), "playSong unknown operation ff\n"},
      {song({{0xA0, 0x7F, 0x02}}), "playSong unknown control 02\n"},
      {song({{0xA0, 0x7F, 0x7E}}), "playSong unknown control 7e\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<uint8_t> cmds = c.commands;
    // If an error failed to stop the song, the interpreter could run on to this end command and
    // set SONG_END, which the flag check would catch.
    cmds.insert(cmds.end(), endSong.begin(), endSong.end());
    SongRig r(cmds);
    ASSERT_EQ(r.select(), 0);
    // Puts a fade to volume 30 in progress, with the length set before setUpFade uses it. The stop
    // that follows an error must finish it: in the first case the song sets volume 16 before the
    // bad status, yet 30 is expected at the end.
    r.ps().fadeLength = 10;
    kv::setUpFade(r.ps(), 30);
    EXPECT_EQ(r.play(), 0);
    EXPECT_EQ(r.lines(), c.line);
    EXPECT_EQ(r.flags(), 0u) << c.line;
    EXPECT_EQ(r.pos(), 0) << c.line;
    EXPECT_EQ(r.ps().fadeLeft, 0u) << "the stop completes the fade";
    EXPECT_EQ(r.ps().songVolume, 30);
  }
}

TEST(SongCommands, SkippedRepeatStillNeedsItsRecord) {
  struct Case {
    std::vector<uint8_t> commands;
    const char *line;
    int tempo;
  } cases[] = {
      // Skipped: the stretch runs once, not three times.
      {song({{0xA0, 0x22, 0x01}, {0xA0, 0x11, 0x02}, {0xA1, 0x00, 0x00}, endSong}), "", 121},
      {song({{0xA0, 0x22, 0x01}, {0xA0, 0x11, 0x02}, {0xA2, 0x00, 0x00}, endSong}),
       "playSong loop ofst staus error a2\n", 121},
  };
  // The skip bit is set after select, which zeroes locateFlags, and play keeps it. Tempo 121 is
  // 120 + 1 for a single pass; repeating twice more would give 123. A bad record is an error even
  // when the repeat is skipped, and the stop it causes clears the bit, hence the two expected
  // values for locateFlags.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    SongRig r(c.commands);
    ASSERT_EQ(r.select(), 0);
    r.ps().locateFlags = LOCATE_REPEAT_SKIP;  // as a locate leaves it
    r.play();
    EXPECT_EQ(r.lines(), c.line);
    EXPECT_EQ(r.ps().songTempo, c.tempo);
    EXPECT_EQ(r.ps().locateFlags, *c.line ? 0 : LOCATE_REPEAT_SKIP);
  }
  SongRig r(song({{0xA0, 0x11, 0x02}}));
  ASSERT_EQ(r.select(), 0);
  r.ps().locateFlags = LOCATE_REPEAT_SKIP;
  // The repeat command fills bytes 0 to 2, and its record needs bytes 3 to 5. With the data cut at
  // 4 only byte 3 is left, so the record must be refused as a whole.
  r.cutDataAt(4);
  r.play();
  EXPECT_EQ(r.lines(), "playSong repeat record outside data at 3\n");
}

TEST(SongCommands, PlayCommandWhoseBlockCannotStartEndsTheRepeatSkip) {
  // The first pass adds 1 twice and reaches 122. The play command in between has ended the skip,
  // so the repeat goes back to offset 0 once and the second pass gives 124. Had the skip lasted,
  // the tempo would have stayed at 122.
  SongRig r(song({{0xA0, 0x22, 0x01},
                  noBlock,
                  {0xA0, 0x22, 0x01},
                  {0xA0, 0x11, 0x01},
                  {0xA1, 0x00, 0x00},
                  endSong}));
  ASSERT_EQ(r.select(), 0);
  r.ps().locateFlags = LOCATE_REPEAT_SKIP;
  r.play();
  EXPECT_EQ(r.ps().locateFlags, 0);
  EXPECT_EQ(r.ps().songTempo, 124) << "the repeat after the play command was carried out";
  EXPECT_EQ(r.lines(), "");
}

TEST(SongCommands, NeverReadBeyondTheData) {
  // No end command: the song runs to where the data ends.
  for (uint32_t cut : {6u, 7u, 8u}) {
    // The third command starts at 6, and the cuts leave 0, 1 or 2 of its bytes. A partly present
    // command counts as outside the data, so even the end command is not obeyed unless all three
    // bytes are there.
    SongRig r(song({{0xA0, 0x01, 0x10}, {0xA0, 0x04, 0x10}, {0xA0, 0x7F, 0x7F}}));
    ASSERT_EQ(r.select(), 0);
    r.cutDataAt(cut);
    EXPECT_EQ(r.play(), 0);
    EXPECT_EQ(r.lines(), "playSong command outside data at 6\n") << cut;
    EXPECT_EQ(r.flags(), 0u);
    EXPECT_EQ(r.pos(), 0);
  }
}

// Play commands whose blocks never start, repeated endlessly, are stopped by
// the same bound as a stretch of setting commands.
TEST(SongCommands, EndlessStretchOfUnstartableBlocksHitsTheCommandBound) {
  // Count 0 repeats forever, here back to offset 0. No block ever starts to hand control back, so
  // without the bound the play call would not return.
  SongRig r(song({noBlock, {0xA0, 0x11, 0x00}, {0xA1, 0x00, 0x00}, endSong}));
  ASSERT_EQ(r.select(), 0);
  EXPECT_EQ(r.play(), 0);
  EXPECT_EQ(r.lines(), "playSong no block after 65536 commands\n");
  EXPECT_EQ(r.flags(), 0u);
}

TEST(SongCommands, LongStraightSongBelowTheBoundRunsToItsEnd) {
  std::vector<uint8_t> cmds;
  // Adds one command fewer than the limit, and endSong brings the total to exactly
  // songCommandLimit, the longest stretch that must still pass. The mask keeps the volumes within
  // 0-127.
  for (uint32_t i = 0; i + 1 < kv::songCommandLimit; ++i)
    cmds.insert(cmds.end(), {0xA0, 0x01, static_cast<uint8_t>(i & 0x7F)});
  cmds.insert(cmds.end(), endSong.begin(), endSong.end());
  SongRig r(cmds);
  ASSERT_EQ(r.select(), 0);
  r.play();
  EXPECT_EQ(r.lines(), "");
  EXPECT_EQ(r.flags(), unsigned(SONG_END));
}

TEST(SongSwitch, PauseAndStopClearTheLocateBits) {
  SongRig r(song({endSong}));
  ASSERT_EQ(r.select(), 0);
  r.ps().locateFlags = LOCATE_REPEAT_SKIP | LOCATE_PENDING | LOCATE_REPLAY;
  EXPECT_EQ(r.pause(), 0);
  EXPECT_EQ(r.ps().locateFlags, 0);
  r.ps().locateFlags = LOCATE_REPEAT_SKIP | LOCATE_PENDING | LOCATE_REPLAY;
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.ps().locateFlags, 0);
  r.ps().locateFlags = LOCATE_REPEAT_SKIP | LOCATE_PENDING | LOCATE_REPLAY;
  // An ended song is not run by play, so the bits read afterwards are those songSwitch itself
  // left, untouched by any command.
  r.env().flags |= SONG_END;
  EXPECT_EQ(r.play(), 0);
  EXPECT_EQ(r.ps().locateFlags, LOCATE_REPEAT_SKIP) << "play keeps only the repeat skip";
}
