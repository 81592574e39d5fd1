// Song repeats through the interpreter: counted and endless repeats with and
// without a callback, nested repeats, the table overflow and faulty records.
// The stretches hold no block that can start (block 9 does not exist), so a
// whole song runs inside one play call, and a tempo-add command in the
// stretch counts its passes.
#include <gtest/gtest.h>

#include "song/internal.h"
#include "test_song_fixture.h"

using kelvora::test::Cmd;
using kelvora::test::installRecorder;
using kelvora::test::song;
using kelvora::test::SongRig;

namespace {

const Cmd tempo10 = {0xA0, 0x21, 10};
const Cmd countPass = {0xA0, 0x22, 1};
const Cmd noBlock = {0xA0, 0x00, 9};
const Cmd endSong = {0xA0, 0x7F, 0x7F};
Cmd repeatCmd(uint8_t count) { return {0xA0, 0x11, count}; }
Cmd record(uint16_t target) {
  return {0xA1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
}

// tempo 10 at 0, the stretch from 3 (a pass and an unstartable block), the
// repeat at 9 with its record at 12, the end at 15.
std::vector<uint8_t> countedSong(uint8_t count) {
  return song({tempo10, countPass, noBlock, repeatCmd(count), record(3), endSong});
}

int passes(SongRig &r) { return r.ps().songTempo - 10; }

bool noEntryTaken(SongRig &r) {
  for (const RepeatEntry &e : r.ps().repeats)
    if (e.position != nullptr) return false;
  return true;
}

}  // namespace

TEST(SongRepeat, CountedWithoutCallbackPlaysCountPlusOnePasses) {
  for (int count : {1, 2, 5, 200}) {
    SongRig r(countedSong(static_cast<uint8_t>(count)));
    ASSERT_EQ(r.select(), 0);
    EXPECT_EQ(r.play(), 0);
    EXPECT_EQ(passes(r), count + 1) << "count " << count;
    EXPECT_EQ(r.flags(), unsigned(SONG_END));
    EXPECT_EQ(r.pos(), 18) << "behind the end command";
    EXPECT_TRUE(noEntryTaken(r)) << "the last arrival frees the entry";
    EXPECT_EQ(r.lines(), "");
  }
}

TEST(SongRepeat, CallbackIsAskedBeforeEachRepeat) {
  SongRig r(countedSong(2));
  auto &rec = installRecorder(r.env());
  ASSERT_EQ(r.select(), 0);
  r.play();
  EXPECT_EQ(passes(r), 3);
  ASSERT_EQ(rec.calls.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rec.calls[i].kind, 1);
    EXPECT_EQ(rec.calls[i].count, 2);
    EXPECT_EQ(rec.calls[i].iteration, i + 1);
    EXPECT_EQ(rec.calls[i].position, reinterpret_cast<uintptr_t>(r.start() + 15))
        << "the address behind the record, here the end command";
  }
  EXPECT_EQ(rec.lastUser, 0x5eedu);
}

TEST(SongRepeat, CallbackAnsweringZeroEndsTheRepeat) {
  struct Case {
    uint8_t count;
    std::vector<int32_t> answers;
    int passes;
    size_t calls;
  } cases[] = {
      {3, {0}, 1, 1},        // at the first arrival: nothing recorded
      {5, {1, 0}, 2, 2},     // at the second: the entry is freed
      {0, {1, 1, 0}, 3, 3},  // endless: ends when the client says so
      {0, {0}, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    SongRig r(countedSong(c.count));
    auto &rec = installRecorder(r.env(), c.answers);
    ASSERT_EQ(r.select(), 0);
    r.play();
    EXPECT_EQ(passes(r), c.passes) << "count " << int(c.count);
    EXPECT_EQ(rec.calls.size(), c.calls) << "count " << int(c.count);
    EXPECT_TRUE(noEntryTaken(r)) << "count " << int(c.count);
    EXPECT_EQ(r.flags(), unsigned(SONG_END));
    if (c.count == 0)
      for (const RepeatInfo &info : rec.calls) {
        EXPECT_EQ(info.count, 0);
        EXPECT_EQ(info.iteration, 0);
      }
  }
}

// An endless repeat with no block in its stretch would keep the play call
// from returning: the command bound stops the song.
TEST(SongRepeat, EndlessWithoutABlockHitsTheCommandBound) {
  for (bool withCallback : {false, true}) {
    SongRig r(countedSong(0));
    if (withCallback) installRecorder(r.env());  // always answers 1
    ASSERT_EQ(r.select(), 0);
    EXPECT_EQ(r.play(), 0);
    EXPECT_EQ(r.lines(), "playSong no block after 65536 commands\n");
    EXPECT_EQ(r.flags(), 0u) << "stopped";
    EXPECT_EQ(r.pos(), 0);
  }
}

TEST(SongRepeat, InnerRepeatCountsAfreshOnEachOuterPass) {
  // tempo 10; stretch at 3; inner repeat (count 1) and outer repeat (count 1)
  // both back to 3.
  SongRig r(song({tempo10, countPass, repeatCmd(1), record(3), repeatCmd(1), record(3), endSong}));
  ASSERT_EQ(r.select(), 0);
  r.play();
  EXPECT_EQ(passes(r), 4);
  EXPECT_EQ(r.lines(), "");
}

TEST(SongRepeat, AnEntryIsFoundBehindAFreedOne) {
  // tempo 10; a pass at 3; A (count 1) at 6 forward to B at 18; an endless
  // repeat at 12 to B; B (count 1) at 18 back to 3; the end at 24. A takes
  // entry 0, B entry 1; A's second arrival frees entry 0, and B's second
  // arrival must find its own entry 1 behind it, use its count up and go on.
  SongRig r(song({tempo10, countPass, repeatCmd(1), record(18), repeatCmd(0), record(18),
                  repeatCmd(1), record(3), endSong}));
  auto &rec = installRecorder(r.env());
  ASSERT_EQ(r.select(), 0);
  r.play();
  EXPECT_EQ(passes(r), 2);
  EXPECT_EQ(r.flags(), unsigned(SONG_END));
  EXPECT_TRUE(noEntryTaken(r));
  const std::pair<int, uint32_t> expected[] = {{1, 12}, {1, 24}, {0, 18}};  // count, behind
  ASSERT_EQ(rec.calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec.calls[i].count, expected[i].first);
    EXPECT_EQ(rec.calls[i].iteration, expected[i].first);
    EXPECT_EQ(rec.calls[i].position, reinterpret_cast<uintptr_t>(r.start() + expected[i].second));
  }
}

TEST(SongRepeat, TableHoldsEightCountedRepeats) {
  // Repeats whose target is right behind their record are never arrived at
  // again, so each keeps its entry.
  auto build = [](const Cmd &ninth) {
    std::vector<Cmd> cmds;
    for (uint16_t i = 0; i < 8; ++i) {
      cmds.push_back(repeatCmd(3));
      cmds.push_back(record(static_cast<uint16_t>(6 * (i + 1))));
    }
    std::vector<uint8_t> out;
    for (const Cmd &c : cmds) out.insert(out.end(), c.begin(), c.end());
    for (uint8_t b : ninth) out.push_back(b);
    for (uint8_t b : record(54)) out.push_back(b);
    for (uint8_t b : countPass) out.push_back(b);
    for (uint8_t b : endSong) out.push_back(b);
    return out;
  };
  {
    SongRig r(build(repeatCmd(2)));
    auto &rec = installRecorder(r.env());
    ASSERT_EQ(r.select(), 0);
    r.play();
    EXPECT_EQ(r.lines(), "songRepeat repeat table overflow\n");
    EXPECT_EQ(rec.calls.size(), 8u) << "the overflow is found before the callback";
    EXPECT_EQ(r.flags(), 0u);
    EXPECT_EQ(r.pos(), 0);
    EXPECT_TRUE(noEntryTaken(r)) << "the stop resets the table";
  }
  {
    SongRig r(build(repeatCmd(0)));  // endless needs no entry
    installRecorder(r.env(), {1, 1, 1, 1, 1, 1, 1, 1, 0});
    ASSERT_EQ(r.select(), 0);
    r.play();
    EXPECT_EQ(r.lines(), "");
    EXPECT_EQ(r.flags(), unsigned(SONG_END));
  }
}

TEST(SongRepeat, TargetIsABigEndianOffsetFromTheSongStart) {
  // tempo 10 at 0, repeat to 258 at 3, then 83 pass counters from 9 to 257,
  // and the end at 258: the jump skips all of them.
  std::vector<uint8_t> out = song({tempo10, repeatCmd(1), record(0x0102)});
  for (int i = 0; i < 83; ++i) out.insert(out.end(), countPass.begin(), countPass.end());
  ASSERT_EQ(out.size(), 258u);
  out.insert(out.end(), endSong.begin(), endSong.end());
  SongRig r(out);
  ASSERT_EQ(r.select(), 0);
  r.play();
  EXPECT_EQ(passes(r), 0);
  EXPECT_EQ(r.flags(), unsigned(SONG_END));
  EXPECT_EQ(r.pos(), 261);
}

TEST(SongRepeat, FaultyRecordsStopTheSongWithOneLine) {
  struct Case {
    const char *what;
    std::vector<uint8_t> commands;
    uint32_t cutAt;  // 0: the data is whole
    const char *line;
  } cases[] = {
      {"not A1", song({countPass, repeatCmd(2), {0xA2, 0, 0}, endSong}), 0,
       "songRepeat Status Error a2\n"},
      {"target beyond the data", song({countPass, repeatCmd(2), record(0xFFFF), endSong}), 0,
       "playSong repeat target 65535 outside data\n"},
      {"endless target beyond the data", song({countPass, repeatCmd(0), record(0x4000), endSong}),
       0, "playSong repeat target 16384 outside data\n"},
      {"record cut off", song({countPass, repeatCmd(2), record(0), endSong}), 8,
       "playSong repeat record outside data at 6\n"},
      {"record missing", song({countPass, repeatCmd(2), record(0), endSong}), 6,
       "playSong repeat record outside data at 6\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SongRig r(c.commands);
    ASSERT_EQ(r.select(), 0);
    if (c.cutAt) r.cutDataAt(c.cutAt);
    EXPECT_EQ(r.play(), 0);
    EXPECT_EQ(r.lines(), c.line) << c.what;
    EXPECT_EQ(r.flags(), 0u) << c.what;
    EXPECT_EQ(r.pos(), 0) << c.what << ": back at the song start";
  }
}
