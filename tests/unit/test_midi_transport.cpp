// Selection, the MIDI tick and the transport: the tick figures, the end of a
// block, stop and resume, selection while playing, locate in every direction,
// and the blocks midiSelect refuses.
#include "support/hex.h"
#include "test_midi_support.h"

using kelvora::host::BlockSpec;
using kelvora::host::ImageOptions;
using kelvora::host::writeSequenceData;
using kelvora::test::blockImage;
using kelvora::test::Bytes;
using kelvora::test::Harness;
using kelvora::test::hex;
using kelvora::test::Player;
using kelvora::test::Track;

namespace {

// Division 125 at 120 beats per minute and an interval of 4000 microseconds:
// one MIDI tick per seqTick call.
constexpr uint16_t kOnePerCall = 125;
constexpr uint32_t kInterval = 4000;

struct Transport : ::testing::Test {
  std::unique_ptr<Harness> h;
  void load(const Bytes &events, uint16_t division = kOnePerCall) {
    h.reset();  // one console capture at a time
    h = std::make_unique<Harness>(std::vector<Bytes>{blockImage(events, division)}, 2);
    ASSERT_EQ(h->init(kInterval), 0);
    ASSERT_EQ(midiSelect(h->system(), 0, 0), 0);
    h->clearLines();
  }
  MidiEnv &env() { return h->env(); }
  int sw(int mode) { return midiSwitch(h->system(), 0, mode); }
  int locate(uint32_t t) { return midiLocate(h->system(), 0, t); }
};

// A note on channel 1 at tick 2, a program change at tick 4, the end at 6.
Bytes song() { return Track().ev(2, {0x91, 0x3C, 0x64}).ev(2, {0xC1, 0x05}).end(2).bytes; }

}  // namespace

TEST_F(Transport, TickFiguresCarryTheRemainder) {
  load(Track().end(1000).bytes, 96);
  ASSERT_EQ(h->init(1000), 0);  // tickIntervalX128 128,000; tickPeriod 666,666
  ASSERT_EQ(midiSelect(h->system(), 0, 0), 0);
  ASSERT_EQ(h->ps().tickPeriod, 666666u);
  ASSERT_EQ(sw(1), 0);
  std::vector<int> firstCallAt;
  for (int call = 1; call <= 27; ++call) {
    h->tick();
    if (call == 6) {
      EXPECT_EQ(h->ps().tickAccum, 101334u);
    }
    if (env().currentTick > firstCallAt.size()) firstCallAt.push_back(call);
  }
  EXPECT_EQ(firstCallAt, (std::vector<int>{6, 11, 16, 21, 27}));
}

TEST_F(Transport, FirstEventAtDeltaZeroPlaysOnTheFirstTick) {
  load(Track().ev(0, {0x90, 0x3C, 0x64}).end(10).bytes);
  ASSERT_EQ(sw(1), 0);
  EXPECT_EQ(h->buffer(0)->used, 0u);
  h->tick();
  EXPECT_EQ(hex(h->take()), "90 3c 64");
}

TEST_F(Transport, EndOfBlockStopsAndReleasesInThatCall) {
  load(song());
  ASSERT_EQ(sw(1), 0);
  h->tick(5);  // ticks 0 to 5
  EXPECT_EQ(hex(h->take()), "91 3c 64 c1 05");
  EXPECT_TRUE(env().flags & MIDI_PLAYING);
  h->tick();  // tick 6: the end
  EXPECT_EQ(env().flags & (MIDI_PLAYING | MIDI_END), MIDI_END);
  EXPECT_EQ(hex(h->take()), "b1 40 00 b1 7b 00");
  EXPECT_EQ(h->ps().tickAccum, 0u);
  EXPECT_EQ(env().currentTick, 6u);
  h->tick(3);  // no longer played
  EXPECT_EQ(h->buffer(0)->used, 0u);

  EXPECT_EQ(sw(1), -1);  // ended: refused until selected again
  ASSERT_EQ(midiSelect(h->system(), 0, 0), 0);
  ASSERT_EQ(sw(1), 0);
  h->tick(3);
  EXPECT_EQ(hex(h->take()), "91 3c 64");
}

TEST_F(Transport, SwitchModes) {
  load(song());
  env().selectedMidi = -1;
  EXPECT_EQ(sw(1), -1);  // nothing selected
  env().selectedMidi = 0;
  EXPECT_EQ(sw(2), 0);
  EXPECT_EQ(sw(-1), 0);
  EXPECT_EQ(sw(0), 0);  // stopped already: nothing sent
  EXPECT_EQ(env().flags, static_cast<uint32_t>(LOADED));
  EXPECT_EQ(h->buffer(0)->used, 0u);
  EXPECT_EQ(midiSwitch(h->system(), 1, 1), -1);  // no such slot
  EXPECT_EQ(midiSwitch(nullptr, 0, 1), -1);
  env().flags &= ~LOADED;
  EXPECT_EQ(sw(1), -1);
}

TEST_F(Transport, StopReleasesStartResendsAndPlayResumesAtTheSameTick) {
  load(song());
  ASSERT_EQ(sw(1), 0);
  h->tick(3);  // ticks 0 to 3: the note at 2
  EXPECT_EQ(hex(h->take()), "91 3c 64");
  ASSERT_EQ(sw(0), 0);
  EXPECT_EQ(hex(h->take()), "b1 40 00 b1 7b 00");
  EXPECT_EQ(env().currentTick, 3u);
  h->tick(10);  // stopped: the clock stands
  EXPECT_EQ(env().currentTick, 3u);
  h->ps().chShadow[1].volume = 90;  // remembered state goes out again at the start
  ASSERT_EQ(sw(1), 0);
  EXPECT_EQ(hex(h->take()), "b1 07 5a");
  h->tick();  // tick 4: the program change
  EXPECT_EQ(hex(h->take()), "c1 05");
}

TEST_F(Transport, SelectWhilePlayingReleasesFirstAndBadIndexLeavesNothingSelected) {
  load(song());
  ASSERT_EQ(sw(1), 0);
  h->tick(3);
  h->take();
  ASSERT_EQ(midiSelect(h->system(), 0, 0), 0);
  EXPECT_EQ(hex(h->take()), "b1 40 00 b1 7b 00");
  EXPECT_FALSE(env().flags & MIDI_PLAYING);
  EXPECT_EQ(env().currentTick, 0u);
  EXPECT_EQ(midiSelect(h->system(), 0, 1), -1);
  EXPECT_EQ(env().selectedMidi, -1);
  EXPECT_EQ(midiSelect(h->system(), 0, 0xFFFFFFFFu), -1);
  EXPECT_EQ(midiSelect(h->system(), 5, 0), -1);
  EXPECT_TRUE(h->lines().empty());
}

TEST_F(Transport, LocateForwardsBackwardsOntoAnEventAndToTheCurrentTick) {
  load(Track().ev(2, {0xC1, 0x05}).ev(2, {0x91, 0x3C, 0x64}).ev(0, {0xB1, 7, 90}).end(2).bytes);
  EXPECT_EQ(locate(0), 0);  // the current tick: nothing happens
  EXPECT_EQ(h->ps().chShadow[1].program, 255);

  EXPECT_EQ(locate(4), 0);  // onto the note: the events at 4 are left for the tick
  EXPECT_EQ(env().currentTick, 4u);
  EXPECT_EQ(h->ps().chShadow[1].program, 5);
  EXPECT_EQ(h->ps().chShadow[1].volume, 255);
  EXPECT_EQ(h->buffer(0)->used, 0u);

  EXPECT_EQ(locate(5), 0);  // past them: played without output
  EXPECT_EQ(h->ps().chShadow[1].volume, 90);
  EXPECT_EQ(h->buffer(0)->used, 0u);
  EXPECT_EQ(h->ps().usedChMask, 0x0002);

  EXPECT_EQ(locate(3), 0);  // backwards: rewound and rebuilt from tick 0
  EXPECT_EQ(h->ps().chShadow[1].program, 5);
  EXPECT_EQ(h->ps().chShadow[1].volume, 255);
  EXPECT_EQ(h->ps().chVolume[1], 127);

  // Start after the locate: the state it built goes out, then the tick
  // plays the events at 4.
  ASSERT_EQ(sw(1), 0);
  EXPECT_EQ(hex(h->take()), "c1 05");
  h->tick();
  EXPECT_EQ(hex(h->take()), "91 3c 64 b1 07 5a");
}

TEST_F(Transport, LocateBeyondTheEnd) {
  load(song());
  EXPECT_EQ(locate(100), -1);  // stopped block
  EXPECT_TRUE(env().flags & MIDI_END);
  EXPECT_EQ(env().currentTick, 6u);
  EXPECT_EQ(hex(Bytes(h->ps().readPos - 3, h->ps().readPos)), "ff 2f 00");  // behind the end

  // On an ended block: 0 rewinds, the current tick is fine, all else fails.
  EXPECT_EQ(locate(6), 0);
  EXPECT_EQ(locate(3), -1);
  EXPECT_EQ(env().currentTick, 0u);  // rewound, then stopped by the end flag
  EXPECT_EQ(locate(0), 0);
  EXPECT_TRUE(env().flags & MIDI_END);
  EXPECT_EQ(sw(1), -1);

  // A playing block that the locate runs to its end is stopped as the tick
  // stops it: released, and nothing behind its end is read afterwards.
  ASSERT_EQ(midiSelect(h->system(), 0, 0), 0);
  ASSERT_EQ(sw(1), 0);
  h->tick(3);
  h->take();
  EXPECT_EQ(locate(100), -1);
  EXPECT_EQ(env().flags & (MIDI_PLAYING | MIDI_END), MIDI_END);
  EXPECT_EQ(hex(h->take()), "b1 40 00 b1 7b 00");
  h->tick(3);
  EXPECT_EQ(h->buffer(0)->used, 0u);
  EXPECT_TRUE(h->lines().empty());
}

TEST_F(Transport, LocateWithoutASelectedBlockIsRefused) {
  load(song());
  ASSERT_EQ(midiSelect(h->system(), 0, 9), -1);
  EXPECT_EQ(locate(3), -1);
  EXPECT_EQ(env().currentTick, 0u);
  EXPECT_EQ(midiLocate(h->system(), 3, 0), -1);
}

TEST_F(Transport, AZeroTickPeriodIsAClockThatStandsStill) {
  // Division 0: what stands at tick 0 plays, the clock never moves on.
  load(Track().ev(0, {0x90, 0x3C, 0x64}).ev(1, {0x80, 0x3C}).end(1).bytes, 0);
  EXPECT_EQ(h->ps().tickPeriod, 0u);
  ASSERT_EQ(sw(1), 0);
  h->tick(50);
  EXPECT_EQ(hex(h->take()), "90 3c 64");
  EXPECT_EQ(env().currentTick, 0u);
  EXPECT_EQ(h->ps().tickAccum, 0u);
  EXPECT_TRUE(env().flags & MIDI_PLAYING);

  // Tempo scale 0 likewise; back to 256 and time runs from where it stood.
  load(song());
  ASSERT_EQ(midiSetTempoScale(h->system(), 0, 0), 0);
  ASSERT_EQ(sw(1), 0);
  h->tick(20);
  EXPECT_EQ(env().currentTick, 0u);
  ASSERT_EQ(midiSetTempoScale(h->system(), 0, 256), 0);
  h->tick(3);
  EXPECT_EQ(env().currentTick, 3u);
  EXPECT_EQ(hex(h->take()), "91 3c 64");
}

TEST_F(Transport, SelectResetsTempoAndFindsTheCompressionTable) {
  struct Case {
    uint16_t mode, size;
    uint32_t streamOffset;
    bool table;
  } cases[] = {
      {1, 4, 14, true}, {1, 4, 10, false}, {1, 0, 14, false}, {2, 4, 14, false}, {1, 2, 12, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    // Only as many entries as fit in front of the stream.
    std::vector<std::pair<uint8_t, uint8_t>> entries = {{0x90, 0x3C}, {0x91, 0x3D}};
    entries.resize((c.streamOffset - 10) / 2);
    BlockSpec b{96, {0x00, 0xFF, 0x2F, 0x00}, entries, c.mode, c.size, c.streamOffset};
    ImageOptions o;
    o.songChunk = false;
    auto img = writeSequenceData({b}, {}, o);
    Harness hh({img.bytes});
    ASSERT_EQ(hh.init(), 0);
    hh.ps().usecPerBeat = 1;
    hh.ps().tempoScale = 7;
    ASSERT_EQ(midiSelect(hh.system(), 0, 0), 0) << c.streamOffset;
    EXPECT_EQ(hh.ps().comprTable, c.table ? hh.data() + img.blockOffsets[0] + 6 : nullptr)
        << c.mode << "/" << c.size << "/" << c.streamOffset;
    EXPECT_EQ(hh.ps().trackStart, hh.data() + img.streamOffsets[0]);
    EXPECT_EQ(hh.ps().usecPerBeat, 500000u);
    EXPECT_EQ(hh.ps().tempoScale, 256u);
    EXPECT_EQ(hh.ps().division, 96u);
    EXPECT_EQ(hh.ps().tickPeriod, 666666u);
  }
}

TEST_F(Transport, BlocksReachingOutsideTheDataAreRefused) {
  BlockSpec good{96, {0x00, 0xFF, 0x2F, 0x00}, {{0x90, 0x3C}, {0x91, 0x3D}}, {}, {}, {}};
  ImageOptions o;
  o.songChunk = false;
  auto img = writeSequenceData({good}, {}, o);
  uint32_t block = img.blockOffsets[0];
  uint32_t tableEntry = img.midiOffset + 16;
  auto put32 = [](Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  struct Case {
    const char *what;
    std::function<void(Bytes &, uint32_t &)> spoil;
  } cases[] = {
      {"header", [&](Bytes &b, uint32_t &) { put32(b, tableEntry, 0xFFFFFF00u); }},
      {"header cut by the size", [&](Bytes &, uint32_t &size) { size = block + 9; }},
      {"table",
       [&](Bytes &b, uint32_t &) {
         b[block + 8] = 0xFF;
         b[block + 9] = 0x7F;
       }},
      {"stream start", [&](Bytes &b, uint32_t &) { put32(b, block, 0x00100000u); }},
      {"stream start at the end", [&](Bytes &, uint32_t &size) { size = img.streamOffsets[0]; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = img.bytes;
    uint32_t size = static_cast<uint32_t>(bytes.size());
    c.spoil(bytes, size);
    Harness hh({bytes});
    hh.table().slotPairs[0].size = size;
    ASSERT_EQ(hh.init(), 0) << c.what;
    hh.clearLines();
    EXPECT_EQ(midiSelect(hh.system(), 0, 0), -1) << c.what;
    EXPECT_EQ(hh.lines(), std::vector<std::string>{"midiSelect block 0 outside data\n"}) << c.what;
    EXPECT_EQ(hh.env().selectedMidi, -1);
  }
}

TEST(TransportErrors, AStreamRunningPastTheDataStopsTheBlockWithoutEnding) {
  // Note on, then a note cut short by the end of the data.
  Player p(Track().ev(0, {0x90, 0x3C, 0x64}).ev(1, {0x91, 0x3C}).bytes, {}, 96);
  ASSERT_EQ(midiSwitch(p.h->system(), 0, 1), 0);
  p.h->tick(6);  // tick 1 comes with call 6
  EXPECT_EQ(p.env().flags & (MIDI_PLAYING | MIDI_END), 0u);
  EXPECT_EQ(hex(p.h->take()), "90 3c 64 b0 40 00 b0 7b 00");
  EXPECT_EQ(p.h->lines(), std::vector<std::string>{"playEnv event past end of data at " +
                                                   std::to_string(p.streamOffset() + 5) + "\n"});
  // A start is accepted again and fails the same way at once.
  p.h->clearLines();
  ASSERT_EQ(midiSwitch(p.h->system(), 0, 1), 0);
  p.h->tick();
  EXPECT_FALSE(p.env().flags & MIDI_PLAYING);
  EXPECT_EQ(p.h->lines().size(), 1u);
  EXPECT_EQ(p.h->buffer(0)->used, 0u);
}
