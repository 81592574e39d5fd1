// Song parameters and the volume fade: the clamps, the cuts of the exported
// setters, the fade-length conversion and the volume a fade hands on.
#include <gtest/gtest.h>

#include <map>

#include "frame/env.h"
#include "song/internal.h"
#include "test_song_fixture.h"

using kelvora::test::Cmd;
using kelvora::test::song;
using kelvora::test::SongRig;

namespace {

const std::vector<uint8_t> endOnly = song({{0xA0, 0x7F, 0x7F}});

}  // namespace

TEST(SongClamps, KeepEachParameterInItsRange) {
  struct Case {
    void (*clamp)(PlayerState &, int32_t);
    uint8_t PlayerState::*field;
    int32_t value;
    uint8_t stored;
  } cases[] = {
      {kv::setSongVolume, &PlayerState::songVolume, -5, 0},
      {kv::setSongVolume, &PlayerState::songVolume, 0, 0},
      {kv::setSongVolume, &PlayerState::songVolume, 128, 128},
      {kv::setSongVolume, &PlayerState::songVolume, 129, 128},
      {kv::setSongVolume, &PlayerState::songVolume, 400, 128},
      {kv::setSongPan, &PlayerState::songPan, -1, 0},
      {kv::setSongPan, &PlayerState::songPan, 127, 127},
      {kv::setSongPan, &PlayerState::songPan, 128, 127},
      {kv::setSongTempo, &PlayerState::songTempo, -3, 10},
      {kv::setSongTempo, &PlayerState::songTempo, 9, 10},
      {kv::setSongTempo, &PlayerState::songTempo, 10, 10},
      {kv::setSongTempo, &PlayerState::songTempo, 255, 255},
      {kv::setSongTempo, &PlayerState::songTempo, 256, 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    PlayerState ps{};
    ps.*c.field = 77;
    c.clamp(ps, c.value);
    EXPECT_EQ(ps.*c.field, c.stored) << "value " << c.value;
  }
}

TEST(SongSetters, CutTheirArgumentBeforeTheClamp) {
  SongRig r(endOnly);
  ASSERT_EQ(r.select(), 0);
  MidiSystem *sys = r.sys();
  struct Case {
    int32_t (*set)(const MidiSystem *, uint32_t, uint32_t);
    uint32_t value;
    uint32_t stored;
    int which;  // 0 volume, 1 tempo, 2 master, 3 tempo scale
  } cases[] = {
      {songSetVolume, 200, 128, 0},         {songSetVolume, 256, 0, 0},
      {songSetVolume, 0x180, 128, 0},       {songSetTempo, 5, 10, 1},
      {songSetTempo, 300, 44, 1},           {songSetTempo, 0x10A, 10, 1},
      {songSetMasterVolume, 300, 44, 2},    {songSetMasterVolume, 255, 255, 2},
      {songSetTempoScale, 0x10200, 512, 3}, {songSetTempoScale, 0, 0, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    EXPECT_EQ(c.set(sys, 0, c.value), 0);
    PlayerState &ps = r.ps();
    uint32_t got = c.which == 0   ? ps.songVolume
                   : c.which == 1 ? ps.songTempo
                   : c.which == 2 ? ps.songMasterVolume
                                  : ps.songTempoScale;
    EXPECT_EQ(got, c.stored) << "value " << c.value << " field " << c.which;
  }
  // No slot: -1 and nothing stored. No song is needed otherwise.
  for (auto set : {songSetVolume, songSetTempo, songSetMasterVolume, songSetTempoScale})
    EXPECT_EQ(set(sys, 1, 7), -1);
  EXPECT_EQ(songSetVolume(nullptr, 0, 7), -1);
  EXPECT_EQ(r.ps().songVolume, 128);
}

TEST(SongSetters, OnlyStoreWhileNoSongBlockIsCurrent) {
  SongRig r(endOnly);
  ASSERT_EQ(r.select(), 0);
  ASSERT_EQ(songSetVolume(r.sys(), 0, 20), 0);
  ASSERT_EQ(songSetMasterVolume(r.sys(), 0, 64), 0);
  EXPECT_EQ(r.ps().appliedVolume, 255) << "nothing may be handed on without SONG_MIDI";
}

TEST(SongSetters, OverrunLinesComeOnceAtTheEndOfTheCall) {
  // A block sounding a note; the buffer then full, so that what a call hands
  // on to the MIDI player (the volumes, or the note's end when songSelect
  // stops the playing song) is lost, and counted in one line.
  const kelvora::host::BlockSpec note{
      96, {0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x00, 0xFF, 0x2F, 0x00}, {}, {}, {}, {}};
  struct Case {
    const char *what;
    int32_t (*call)(const MidiSystem *);
    const char *lines;
  } cases[] = {
      {"songSetVolume", [](const MidiSystem *s) { return songSetVolume(s, 0, 20); },
       "sendChMsg Buffer OverRun x 16\n"},
      {"songSetMasterVolume", [](const MidiSystem *s) { return songSetMasterVolume(s, 0, 20); },
       "sendChMsg Buffer OverRun x 16\n"},
      {"songSelect", [](const MidiSystem *s) { return songSelect(s, 0, 0); },
       "sendChMsg Buffer OverRun x 32\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SongRig r(song({{0xA0, 0x00, 0x00}, {0xA0, 0x7F, 0x7F}}), {note});
    ASSERT_EQ(r.select(), 0);
    ASSERT_EQ(r.play(), 0);
    r.h().tick(1);
    ASSERT_EQ(r.flags(), unsigned(SONG_PLAYING | SONG_MIDI));
    OutputBuffer *b = r.h().buffer(0);
    b->used = b->size - 8;  // no message fits
    r.h().clearLines();
    EXPECT_EQ(c.call(r.sys()), 0);
    EXPECT_EQ(r.lines(), c.lines);
  }
}

TEST(FadeLength, CountsSongTicksInTenthsOfASecond) {
  struct Case {
    uint32_t intervalX128;
    uint8_t tenths;
    uint32_t ticks;
  } cases[] = {
      {128000, 1, 100},      // 1 ms interval: 100 ticks a tenth
      {128000, 255, 25500},  //
      {384000, 1, 33},       // 3 ms: truncated
      {128, 255, 25500000},  // 1 us: the product 3,264,000,000 stays unsigned
      {128, 168, 16800000},  // first product beyond the signed range
      {0, 10, 0},            // no interval: fades take no ticks
  };
  uint32_t saved = kv::tickIntervalX128;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    kv::tickIntervalX128 = c.intervalX128;
    PlayerState ps{};
    ps.fadeLeft = 7;
    kv::setFadeLength(ps, c.tenths);
    EXPECT_EQ(ps.fadeLength, c.ticks) << c.intervalX128 << " x " << int(c.tenths);
    EXPECT_EQ(ps.fadeLeft, 7u) << "a running fade keeps its ticks left";
  }
  kv::tickIntervalX128 = saved;
}

namespace {

// A selected song whose fade is set up as a fade command would, then the
// volume handed on at the block start and after each song tick.
struct FadeRun {
  SongRig rig{endOnly};
  std::vector<int> handed;  // appliedVolume after the block start and each tick
  std::map<uint32_t, int> atLeft;

  FadeRun(uint8_t from, uint8_t to, uint32_t length, uint8_t master = 128) {
    EXPECT_EQ(rig.select(), 0);
    PlayerState &ps = rig.ps();
    ps.songVolume = from;
    ps.songMasterVolume = master;
    ps.fadeLength = length;
    kv::setUpFade(ps, to);
  }
  void run(uint32_t ticks) {
    PlayerState &ps = rig.ps();
    kv::applySongVolume(rig.sys(), 0, ps);  // the block start
    handed.push_back(ps.appliedVolume);
    atLeft[ps.fadeLeft] = ps.appliedVolume;
    for (uint32_t i = 0; i < ticks; ++i) {
      kv::stepFade(rig.sys(), 0, ps);
      handed.push_back(ps.appliedVolume);
      atLeft[ps.fadeLeft] = ps.appliedVolume;
    }
  }
};

}  // namespace

TEST(Fade, DownwardOverAHundredTicks) {
  FadeRun f(128, 0, 100);
  EXPECT_EQ(f.rig.ps().fadeLeft, 100u);
  EXPECT_EQ(f.rig.ps().songVolume, 128) << "the start point stays until the fade ends";
  f.run(100);
  EXPECT_EQ(f.atLeft[100], 128);
  EXPECT_EQ(f.atLeft[75], 96);
  EXPECT_EQ(f.atLeft[50], 64);
  EXPECT_EQ(f.atLeft[25], 32);
  EXPECT_EQ(f.atLeft[1], 1);
  EXPECT_EQ(f.atLeft[0], 0);
  EXPECT_EQ(f.rig.ps().songVolume, 0);
  for (size_t i = 1; i < f.handed.size(); ++i) EXPECT_LE(f.handed[i], f.handed[i - 1]);
  // Further ticks change nothing.
  kv::stepFade(f.rig.sys(), 0, f.rig.ps());
  EXPECT_EQ(f.rig.ps().appliedVolume, 0);
}

TEST(Fade, UpwardOverThreeTicks) {
  FadeRun f(0, 128, 3);
  f.run(3);
  EXPECT_EQ(f.handed, (std::vector<int>{0, 43, 86, 128}));
}

TEST(Fade, TargetEqualToVolumeOrNoLengthSetsTheVolumeAtOnce) {
  {
    FadeRun f(128, 0, 100);
    kv::stepFade(f.rig.sys(), 0, f.rig.ps());
    kv::setUpFade(f.rig.ps(), 128);  // same as songVolume: the running fade is dropped
    EXPECT_EQ(f.rig.ps().fadeLeft, 0u);
    EXPECT_EQ(kv::songVolumeNow(f.rig.ps()), 128);
  }
  {
    FadeRun f(100, 200, 0);  // no length: at once, clamped
    EXPECT_EQ(f.rig.ps().fadeLeft, 0u);
    EXPECT_EQ(f.rig.ps().songVolume, 128);
  }
}

TEST(Fade, AboveFullEndsUnclampedAndIsHandedOnEveryTime) {
  FadeRun f(128, 200, 2);
  f.run(2);
  EXPECT_EQ(f.rig.ps().songVolume, 200);
  EXPECT_EQ(f.rig.ps().appliedVolume, 200);
  // 200 x 255 / 128 = 398: its low 8 bits (142) never equal the whole value,
  // so it is handed on again on every computation.
  f.rig.ps().songMasterVolume = 255;
  kv::applySongVolume(f.rig.sys(), 0, f.rig.ps());
  EXPECT_EQ(f.rig.ps().appliedVolume, 142);
  EXPECT_EQ(kv::songVolumeNow(f.rig.ps()), 398);
}

TEST(Fade, RestartsFromTheStartPointOfTheEarlierFade) {
  FadeRun f(128, 0, 4);
  f.run(2);  // halfway: 64
  EXPECT_EQ(f.handed.back(), 64);
  f.rig.ps().fadeLength = 4;
  kv::setUpFade(f.rig.ps(), 64);
  kv::applySongVolume(f.rig.sys(), 0, f.rig.ps());
  EXPECT_EQ(f.rig.ps().appliedVolume, 128) << "starts again from songVolume";
}

// A fade length command met while a fade runs changes fadeLength under it.
// The volume never leaves the fade's two ends and nothing divides by zero;
// the fade still ends after its own ticks left, at its target.
TEST(Fade, LengthChangedWhileRunningStaysBetweenItsEnds) {
  for (uint32_t newLength : {0u, 1u, 10u, 49u, 500u}) {
    FadeRun f(128, 0, 100);
    f.run(50);
    ASSERT_EQ(f.handed.back(), 64);
    f.rig.ps().fadeLength = newLength;
    f.handed.clear();
    f.run(50);
    for (int v : f.handed) {
      EXPECT_GE(v, 0) << "length " << newLength;
      EXPECT_LE(v, 128) << "length " << newLength;
    }
    EXPECT_EQ(f.rig.ps().fadeLeft, 0u);
    EXPECT_EQ(f.rig.ps().songVolume, 0);
    EXPECT_EQ(f.handed.back(), 0);
  }
  // Upward as well.
  FadeRun up(0, 128, 100);
  up.run(10);
  up.rig.ps().fadeLength = 0;
  up.run(90);
  for (int v : up.handed) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 128);
  }
  EXPECT_EQ(up.handed.back(), 128);
}

TEST(Fade, LongFadeAtAMicrosecondIntervalDoesNotOverflow) {
  FadeRun f(128, 0, 25500000);
  PlayerState &ps = f.rig.ps();
  EXPECT_EQ(kv::songVolumeNow(ps), 128);
  ps.fadeLeft = 25500000 / 2;
  EXPECT_EQ(kv::songVolumeNow(ps), 64);
  ps.fadeLeft = 1;
  EXPECT_EQ(kv::songVolumeNow(ps), 0);
  // The longest fade computed exactly: one tick in, 128 x (L - 1) / L.
  ps.fadeLength = 0x7FFFFF;
  ps.fadeLeft = 0x7FFFFE;
  EXPECT_EQ(kv::songVolumeNow(ps), 127);
  ps.fadeLeft = 0x400000;
  EXPECT_EQ(kv::songVolumeNow(ps), 64);
}

TEST(Fade, CompletionJumpsToTheTargetAndSendsNothing) {
  FadeRun f(128, 20, 100);
  f.run(10);
  uint8_t applied = f.rig.ps().appliedVolume;
  kv::completeFade(f.rig.ps());
  EXPECT_EQ(f.rig.ps().songVolume, 20);
  EXPECT_EQ(f.rig.ps().fadeLeft, 0u);
  EXPECT_EQ(f.rig.ps().appliedVolume, applied);
}
