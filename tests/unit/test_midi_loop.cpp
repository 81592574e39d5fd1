// Loop points: counting, endless loops, callback answers, nested loops, the
// loop table's limits, LOOPS_OFF, locates through a section, and loops whose
// section takes no time.
#include <algorithm>

#include "test_midi_support.h"

using kelvora::test::blockImage;
using kelvora::test::Bytes;
using kelvora::test::Harness;
using kelvora::test::Track;

namespace {

struct Call {
  uint8_t kind, count, iteration;
  uintptr_t position;
};

// One MIDI tick per seqTick call (division 125, interval 4000). Note ons are
// counted by key through the channel callback, which drops every message.
struct Loops : ::testing::Test {
  static Loops *self;
  std::unique_ptr<Harness> h;
  std::vector<uint8_t> notes;  // keys of the note ons, in order
  std::vector<Call> calls;
  std::vector<int32_t> answers;                          // repeatCallback results in turn; then 1
  std::vector<std::pair<uint32_t, uint32_t>> atLoopEnd;  // currentTick, nextEventTick

  void SetUp() override { self = this; }
  void load(const Bytes &events, bool withCallback = false) {
    h.reset();  // one console capture at a time
    h = std::make_unique<Harness>(std::vector<Bytes>{blockImage(events, 125)});
    ASSERT_EQ(h->init(4000), 0);
    ASSERT_EQ(midiSelect(h->system(), 0, 0), 0);
    h->env().chMsgCallback = [](uint32_t m, uint32_t, const SystemTable *, uint32_t) -> uint32_t {
      if ((m & 0xF0) == 0x90) self->notes.push_back(static_cast<uint8_t>(m >> 8));
      if ((m & 0xFFF0) == 0x26B0)
        self->atLoopEnd.push_back({self->h->env().currentTick, self->h->ps().nextEventTick});
      return 0;
    };
    if (withCallback)
      h->env().repeatCallback = [](const RepeatInfo *info, uint32_t) -> int32_t {
        self->calls.push_back({info->kind, info->count, info->iteration, info->position});
        if (self->answers.empty()) return 1;
        int32_t a = self->answers.front();
        self->answers.erase(self->answers.begin());
        return a;
      };
    h->clearLines();
  }
  void play(int ticks) {
    if (!(h->env().flags & MIDI_PLAYING)) {
      ASSERT_EQ(midiSwitch(h->system(), 0, 1), 0);
    }
    h->tick(ticks);
  }
  size_t count(uint8_t key) {
    return static_cast<size_t>(std::count(notes.begin(), notes.end(), key));
  }
};
Loops *Loops::self;

// Loop id 3 from tick 0: note 60 at tick 1, the loop end at tick 2, then
// note 61 and the end of the block one tick later.
Bytes section(uint8_t count) {
  return Track()
      .loopStart(0, 3)
      .ev(1, {0x90, 60, 1})
      .loopEnd(1, 3, count)
      .ev(1, {0x90, 61, 1})
      .end()
      .bytes;
}

}  // namespace

TEST_F(Loops, CountedLoopPlaysTheSectionCountPlusOneTimes) {
  load(section(2));
  play(20);
  EXPECT_EQ(count(60), 3u);
  EXPECT_EQ(count(61), 1u);
  EXPECT_TRUE(h->env().flags & MIDI_END);
  EXPECT_EQ(h->ps().loops[0].id, 3);
  EXPECT_EQ(h->ps().loops[0].remaining, 255);  // armed again
  EXPECT_TRUE(h->lines().empty());
}

TEST_F(Loops, CallbackIsAskedBeforeEveryRepeat) {
  load(section(2), true);
  play(20);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, 0);
  EXPECT_EQ(calls[0].count, 2);
  EXPECT_EQ(calls[0].iteration, 1);
  EXPECT_EQ(calls[0].position, 3u);
  EXPECT_EQ(calls[1].iteration, 2);
  EXPECT_EQ(count(60), 3u);
}

TEST_F(Loops, JumpRestoresTheLoopStartTick) {
  load(section(1));
  play(3);
  // The loop-end message is sent after the jump, before the next delta time.
  ASSERT_GE(atLoopEnd.size(), 1u);
  EXPECT_EQ(atLoopEnd[0], (std::pair<uint32_t, uint32_t>{0, 0}));
}

TEST_F(Loops, EndlessLoopsRepeatUntilStoppedOrRefused) {
  load(section(0));
  play(100);
  EXPECT_TRUE(h->env().flags & MIDI_PLAYING);
  EXPECT_GE(count(60), 45u);
  EXPECT_EQ(count(61), 0u);

  notes.clear();
  answers = {1, 1, 0};
  load(section(0), true);
  play(20);
  EXPECT_EQ(count(60), 3u);
  EXPECT_EQ(count(61), 1u);
  ASSERT_EQ(calls.size(), 3u);
  for (const Call &c : calls) EXPECT_TRUE(c.count == 0 && c.iteration == 1);
}

TEST_F(Loops, CallbackRefusalEndsTheLoopAndRearmsIt) {
  answers = {0};
  load(section(5), true);
  play(20);
  EXPECT_EQ(count(60), 1u);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(h->ps().loops[0].remaining, 255);
}

TEST_F(Loops, LoopsOffPassesEveryLoopEnd) {
  load(section(3), true);
  h->env().flags |= LOOPS_OFF;
  play(20);
  EXPECT_EQ(count(60), 1u);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(h->lines().empty());
}

TEST_F(Loops, NestedLoopsRestartTheInnerCount) {
  // Outer id 1 (count 1) around inner id 2 (count 1) around note 60.
  load(Track()
           .loopStart(0, 1)
           .loopStart(1, 2)
           .ev(1, {0x90, 60, 1})
           .loopEnd(1, 2, 1)
           .loopEnd(1, 1, 1)
           .ev(1, {0x90, 61, 1})
           .end()
           .bytes);
  play(40);
  EXPECT_EQ(count(60), 4u);
  EXPECT_EQ(count(61), 1u);
  EXPECT_TRUE(h->lines().empty());
}

TEST_F(Loops, TableLimitsAndUnknownIds) {
  // Nine loops (ids 10-18) one after another, each with count 1, then id 10
  // again for a tenth loop.
  Track t;
  for (uint8_t id = 10; id <= 18; ++id) t.loopStart(1, id).ev(1, {0x90, id, 1}).loopEnd(1, id, 1);
  t.loopStart(1, 10).ev(1, {0x90, 99, 1}).loopEnd(1, 10, 1);
  t.loopEnd(1, 5, 1);                           // never started
  t.ev(1, {0xB0, 98, 7});                       // controller 98: nothing
  t.ev(1, {0xB0, 99, 1}).ev(0, {0xB0, 38, 2});  // no id since 99: nothing
  load(t.end().bytes);
  play(200);
  for (uint8_t id = 10; id <= 17; ++id) EXPECT_EQ(count(id), 2u) << int(id);
  EXPECT_EQ(count(18), 1u);
  EXPECT_EQ(count(99), 2u);  // a reused id loops normally
  EXPECT_EQ(h->lines(),
            (std::vector<std::string>{"loop table overflow\n", "not found loop start 18\n",
                                      "not found loop start 5\n"}));
  EXPECT_TRUE(h->env().flags & MIDI_END);
}

TEST_F(Loops, RepeatedLoopLinesOfOneCallEndInOneCountedLine) {
  // All at tick 0, so in one call: ten loop starts for eight entries, two
  // ends of a loop never started, two ends of a section that takes no time.
  Track t;
  for (uint8_t id = 20; id < 30; ++id) t.loopStart(0, id);
  t.loopEnd(0, 5, 1).loopEnd(0, 5, 1).loopEnd(0, 20, 0).loopEnd(0, 20, 0);
  load(t.ev(1, {0x90, 60, 1}).end().bytes);
  play(1);
  EXPECT_EQ(h->lines(), (std::vector<std::string>{
                            "loop table overflow\n", "not found loop start 5\n",
                            "zero length loop 20\n", "loop table overflow x 2\n",
                            "not found loop start 5 x 2\n", "zero length loop 20 x 2\n"}));
}

TEST_F(Loops, LocateCrossesASectionOnceOrStopsInsideIt) {
  load(section(2));
  EXPECT_EQ(midiLocate(h->system(), 0, 3), 0);  // behind the whole section
  EXPECT_EQ(count(60), 1u);                     // the callback saw it once
  notes.clear();
  play(5);
  EXPECT_EQ(count(60), 0u);
  EXPECT_EQ(count(61), 1u);

  notes.clear();
  load(section(2));
  EXPECT_EQ(midiLocate(h->system(), 0, 1), 0);  // inside: the start is recorded
  EXPECT_EQ(h->ps().loops[0].id, 3);
  play(20);
  EXPECT_EQ(count(60), 3u);
  EXPECT_TRUE(h->lines().empty());
}

TEST_F(Loops, BackwardLocateOverACountingLoopStartsItAfresh) {
  load(section(2));
  play(3);  // first arrival at the end: counting, one repeat used
  ASSERT_NE(h->ps().loops[0].remaining, 255);
  ASSERT_EQ(midiSwitch(h->system(), 0, 0), 0);
  h->env().currentTick = 2;  // anywhere behind the start
  EXPECT_EQ(midiLocate(h->system(), 0, 1), 0);
  EXPECT_EQ(h->lines(), std::vector<std::string>{"loop start duplext 3\n"});
  notes.clear();
  play(20);
  EXPECT_EQ(count(60), 3u);  // the full count again
}

TEST_F(Loops, ASectionThatTakesNoTimeIsPlayedOnce) {
  // Start and end at the same tick: replaying would never let the tick
  // return for an endless loop, so the loop end is passed by.
  for (uint8_t n : {uint8_t{0}, uint8_t{3}}) {
    notes.clear();
    calls.clear();
    load(Track()
             .loopStart(1, 4)
             .ev(0, {0x90, 60, 1})
             .loopEnd(0, 4, n)
             .ev(1, {0x90, 61, 1})
             .end()
             .bytes,
         true);
    play(10);
    EXPECT_EQ(count(60), 1u) << int(n);
    EXPECT_EQ(count(61), 1u) << int(n);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(h->lines(), std::vector<std::string>{"zero length loop 4\n"});
    EXPECT_EQ(h->ps().loops[0].remaining, 255);
    EXPECT_TRUE(h->env().flags & MIDI_END);
  }
}

TEST_F(Loops, AfterAJumpTheLoopStartsMarkerDecidesWhetherADeltaIsRead) {
  // The loop start carries the zero-delta marker (no delta time behind it),
  // the loop end does not. The section replays as written all the same.
  load(Track()
           .ev(0, {0xB0, 99, 0})
           .ev(0, {0xB0, 6, 0x83})  // id 3, marked
           .raw({0x90, 60, 1})
           .loopEnd(2, 3, 2)
           .ev(1, {0x90, 61, 1})
           .end()
           .bytes);
  play(20);
  EXPECT_EQ(count(60), 3u);
  EXPECT_EQ(count(61), 1u);
  EXPECT_TRUE(h->lines().empty());
  EXPECT_TRUE(h->env().flags & MIDI_END);
}
