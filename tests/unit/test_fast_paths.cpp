// The short cuts taken for speed must not show: the slot scan that re-reads
// the table after every tick, the tick with nothing due, and the write to
// port 0 alone beside the general routing.
#include <gtest/gtest.h>

#include <algorithm>

#include "frame/bytes.h"
#include "midi/player.h"
#include "support/harness.h"
#include "support/hex.h"
#include "test_midi_support.h"

using kelvora::test::blockImage;
using kelvora::test::Harness;
using kelvora::test::hex;
using Bytes = std::vector<uint8_t>;

namespace {

// A note on at tick 0 on channel 0, end at tick 1000.
const Bytes kNote = {0x00, 0x90, 0x3C, 0x64, 0x87, 0x68, 0xFF, 0x2F, 0x00};

SystemTable *shrinkTable = nullptr;
uint32_t shrinkToOneSlot(uint32_t msg, uint32_t, const SystemTable *, uint32_t) {
  shrinkTable->slotPairCount = 2;
  return msg;
}

}  // namespace

TEST(FastPaths, SeqTickTicksEveryPlayingSlotAroundIdleOnesAndRereadsTheCount) {
  Harness h({blockImage(kNote), blockImage(kNote), blockImage(kNote)}, 3);
  ASSERT_EQ(h.init(), 0);
  for (int slot = 0; slot < 3; ++slot) h.env(slot).chPortMask[0] = uint16_t(1u << slot);
  ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);
  ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0);
  ASSERT_EQ(midiSelect(h.system(), 2, 0), 0);
  ASSERT_EQ(midiSwitch(h.system(), 2, 1), 0);
  h.tick();  // slot 1 idle between two playing slots
  EXPECT_EQ(hex(h.take(0)), "90 3c 64");
  EXPECT_TRUE(h.take(1).empty());
  EXPECT_EQ(hex(h.take(2)), "90 3c 64");

  // A callback inside slot 0's tick cuts the table to one slot: the scan
  // reads the count afresh and slot 2 is not ticked in this call.
  ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);
  ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0);
  ASSERT_EQ(midiSelect(h.system(), 2, 0), 0);
  ASSERT_EQ(midiSwitch(h.system(), 2, 1), 0);
  for (int port = 0; port < 3; ++port) h.take(port);  // the release at the reselection
  shrinkTable = &h.table();
  h.env(0).chMsgCallback = shrinkToOneSlot;
  h.tick();
  EXPECT_EQ(hex(h.take(0)), "90 3c 64");
  EXPECT_TRUE(h.take(2).empty());
  EXPECT_EQ(h.ps(2).nextEventTick, 0u);  // its event is still due
}

TEST(FastPaths, TickWithNothingDueOnlyCarriesTime) {
  Harness h({blockImage(kNote)});
  ASSERT_EQ(h.init(1000), 0);
  h.clearLines();
  ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);
  ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0);
  h.tick();  // plays the note at tick 0
  h.take();
  // 666,666 per MIDI tick: the next five calls carry time without a tick.
  for (uint32_t call = 2; call <= 5; ++call) {
    h.tick();
    EXPECT_EQ(h.env().currentTick, 0u);
    EXPECT_EQ(h.ps().tickAccum, call * 128000u);
  }
  h.tick();
  EXPECT_EQ(h.env().currentTick, 1u);
  EXPECT_EQ(h.ps().tickAccum, 6 * 128000u - 666666u);
  EXPECT_TRUE(h.take().empty());
  EXPECT_TRUE(h.lines().empty());
}

TEST(FastPaths, TheTickThatReachesAnEventPlaysItAndLongIntervalsTakeEveryTick) {
  // Notes at ticks 0, 1 and 3, end at tick 4.
  const Bytes notes = {0x00, 0x90, 0x3C, 0x64, 0x01, 0x3E, 0x64,
                       0x02, 0x40, 0x64, 0x01, 0xFF, 0x2F, 0x00};
  Harness h({blockImage(notes)});
  ASSERT_EQ(h.init(1000), 0);
  ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);
  ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0);
  h.tick(5);
  EXPECT_EQ(hex(h.take()), "90 3c 64");
  h.tick();  // call 6 reaches tick 1, where a note stands
  EXPECT_EQ(h.env().currentTick, 1u);
  EXPECT_EQ(hex(h.take()), "90 3e 64");

  // An interval of 12 ms covers two MIDI ticks of 5.2 ms a call.
  Harness g({blockImage(notes)});
  ASSERT_EQ(g.init(12000), 0);
  ASSERT_EQ(midiSelect(g.system(), 0, 0), 0);
  ASSERT_EQ(midiSwitch(g.system(), 0, 1), 0);
  g.tick();
  EXPECT_EQ(g.env().currentTick, 2u);
  EXPECT_EQ(hex(g.take()), "90 3c 64 90 3e 64");
  g.tick();
  EXPECT_EQ(g.env().currentTick, 4u);
  EXPECT_EQ(g.env().flags & MIDI_END, MIDI_END);
}

TEST(FastPaths, PortZeroAloneOverrunsLikeAnyPortAndCallbacksStillRoute) {
  Harness h({blockImage({0x00, 0xFF, 0x2F, 0x00})}, 2, 64);
  ASSERT_EQ(h.init(), 0);
  h.clearLines();
  h.buffer(0)->used = 64 - 10;  // one byte short for 3 bytes
  kv::sendChMsg(h.env(), &h.table(), 0x643C90, 3);
  kv::flushOverruns();
  EXPECT_EQ(h.buffer(0)->used, 54u);
  EXPECT_EQ(h.lines(), std::vector<std::string>{"sendChMsg Buffer OverRun\n"});
  EXPECT_EQ(h.ps().usedChMask, 0x0001);
  h.buffer(0)->used = 64 - 10;  // a 2-byte message still fits
  kv::sendChMsg(h.env(), &h.table(), 0x3C80, 2);
  EXPECT_EQ(h.buffer(0)->used, 56u);

  // With a callback the message takes the general route, rewritten.
  h.buffer(0)->used = 0;
  h.env().chMsgCallback = [](uint32_t, uint32_t, const SystemTable *, uint32_t) -> uint32_t {
    return 0x7F3C91;  // channel 1
  };
  h.env().chPortMask[1] = 0x0002;
  kv::sendChMsg(h.env(), &h.table(), 0x643C90, 3);
  EXPECT_TRUE(h.take(0).empty());
  EXPECT_EQ(hex(h.take(1)), "91 3c 7f");
  EXPECT_EQ(h.ps().usedChMask, 0x0003);
}

TEST(FastPaths, HoldsByteAgreesWithHoldsOneByteAtTheEdges) {
  static const uint8_t bytes[8] = {};
  const kv::DataExtent some{bytes + 2, bytes + 6};
  const kv::DataExtent empty{};
  struct Case {
    const kv::DataExtent &extent;
    const uint8_t *p;
  } cases[] = {{some, bytes + 1}, {some, bytes + 2}, {some, bytes + 5}, {some, bytes + 6},
               {some, nullptr},   {empty, nullptr},  {empty, bytes}};
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].extent.holdsByte(cases[i].p), cases[i].extent.holds(cases[i].p, 1))
        << "case " << i;
}

namespace {

// What the channel callback saw of the state at each message.
struct Seen {
  uint32_t readOffset;
  uint8_t runningStatus;
  uint32_t nextEventTick;
};
std::vector<Seen> seen;
kelvora::test::Player *watched = nullptr;
uint32_t recordState(uint32_t msg, uint32_t, const SystemTable *, uint32_t) {
  seen.push_back({watched->offset(watched->ps().readPos), watched->ps().runningStatus,
                  watched->ps().nextEventTick});
  return msg;
}

}  // namespace

// playEnv writes port 0 itself in the usual case; a callback, other routing
// and an overrun go through sendChMsg in the middle of a call, and the events
// behind them must play on as before.
TEST(FastPaths, PlayEnvLeavesItsUsualCaseMidCallAndPlaysOn) {
  // Note on; note off with the zero-delta marker; note on; 5 ticks on, a note
  // on by running status; controller 32 moving channel 0 to port 1 (this
  // message included); two notes there; end.
  const Bytes events = {0x00, 0x90, 0x3C, 0x64, 0x00, 0x80, 0xBC, 0x90, 0x3E, 0x64,
                        0x05, 0x3F, 0x64, 0x00, 0xB0, 0x20, 0x01, 0x00, 0x90, 0x40,
                        0x64, 0x00, 0x41, 0x64, 0x00, 0xFF, 0x2F, 0x00};
  kelvora::test::Player p(events, {}, 96, 2, 64);
  ASSERT_EQ(p.play(10), 0);
  EXPECT_EQ(hex(p.h->take(0)), "90 3c 64 80 3c 90 3e 64 90 3f 64");
  EXPECT_EQ(hex(p.h->take(1)), "b0 20 01 90 40 64 90 41 64");
  EXPECT_TRUE(p.h->lines().empty());
  EXPECT_EQ(p.ps().nextEventTick, 5u);

  // The callback sees each event's data taken, its status as the running
  // status and the delta time behind it not yet read.
  kelvora::test::Player q(events);
  watched = &q;
  seen.clear();
  q.env().chMsgCallback = recordState;
  ASSERT_EQ(q.play(10), 0);
  uint32_t s = q.streamOffset();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].readOffset, s + 4);
  EXPECT_EQ(seen[1].readOffset, s + 7);
  EXPECT_EQ(seen[1].runningStatus, 0x80);
  EXPECT_EQ(seen[2].readOffset, s + 10);  // the marker: no delta read in front
  EXPECT_EQ(seen[2].runningStatus, 0x90);
  EXPECT_EQ(seen[2].nextEventTick, 0u);
  EXPECT_EQ(seen[3].readOffset, s + 13);
  EXPECT_EQ(seen[3].nextEventTick, 5u);
  EXPECT_EQ(seen[6].readOffset, s + 24);
  EXPECT_EQ(hex(q.h->take(0)), "90 3c 64 80 3c 90 3e 64 90 3f 64");

  // Overruns in the middle: those messages are lost, counted in one line, the
  // delta times behind them are read and the stream plays to its end.
  kelvora::test::Player r(events, {}, 96, 1, 16);
  r.h->buffer(0)->used = 3;  // 5 of the 8 bytes left: the first note and the note off
  ASSERT_EQ(r.play(10), 0);
  EXPECT_EQ(r.h->buffer(0)->used, 8u);
  EXPECT_EQ(r.h->lines(), std::vector<std::string>{"sendChMsg Buffer OverRun x 2\n"});
  EXPECT_EQ(r.ps().nextEventTick, 5u);
  EXPECT_EQ(r.env().flags & MIDI_END, MIDI_END);
}

// A channel routed to one port other than 0 is written by the interpreter
// itself as port 0 is; a port that shares port 0's buffer is not, so the
// messages of both stay in the order they were played.
TEST(FastPaths, OneOtherPortIsWrittenInPlaceAndASharedBufferKeepsTheOrder) {
  const Bytes events = {0x00, 0xB1, 32,   2,  // channel 1 to port 2
                        0x00, 0x90, 0x3C, 0x64, 0x00, 0x91, 0x3E, 0x64, 0x00, 0x90, 0x40, 0x64,
                        0x00, 0x91, 0x41, 0x64, 0x00, 0xB2, 32,   1,  // channel 2 to port 1
                        0x00, 0x92, 0x43, 0x64, 0x00, 0x91, 0x45, 0x64, 0x00, 0xFF, 0x2F, 0x00};
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "port 2 shares port 0's buffer" : "three buffers");
    Harness h({blockImage(events)}, 3);
    ASSERT_EQ(h.init(), 0);
    if (shared) h.table().buffers[2].pointer = h.table().buffers[0].pointer;
    ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);
    ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0);
    h.tick();
    if (shared) {
      EXPECT_EQ(hex(h.take(0)),
                "b1 20 02 90 3c 64 91 3e 64 90 40 64 91 41 64 91 45 64 "
                "b0 40 00 b0 7b 00 b1 40 00 b1 7b 00");
    } else {
      EXPECT_EQ(hex(h.take(0)), "90 3c 64 90 40 64 b0 40 00 b0 7b 00");
      EXPECT_EQ(hex(h.take(2)), "b1 20 02 91 3e 64 91 41 64 91 45 64 b1 40 00 b1 7b 00");
    }
    EXPECT_EQ(hex(h.take(1)), "b2 20 01 92 43 64 b2 40 00 b2 7b 00");
    EXPECT_EQ(h.ps().usedChMask, 0u);  // released at the end: 0, 1 and 2 were used
  }
}

namespace {

uint32_t passOn(uint32_t msg, uint32_t, const SystemTable *, uint32_t) { return msg; }

// Everything a run of playEnv calls leaves behind.
struct Outcome {
  std::vector<int> results;
  std::vector<uint32_t> budgetsLeft;
  std::string bytes;
  std::vector<std::string> lines;
  uint32_t readOffset, nextEventTick, runningStatus, usedChMask;
  bool operator==(const Outcome &) const = default;
};

// The events played at tick 1000 by calls of budget events each (the caller
// goes on while events stay due), with room bytes free in port 0's buffer,
// through the interpreter's own writes or, with a callback that passes every
// message on unchanged, through sendChMsg for each message.
Outcome playInCalls(const Bytes &events, uint32_t room, uint32_t budget, bool viaSendChMsg) {
  constexpr uint32_t kSize = 64;
  kelvora::test::Player p(events, {}, 96, 1, kSize);
  if (viaSendChMsg) p.env().chMsgCallback = passOn;
  p.h->buffer(0)->used = kSize - KELVORA_OUTPUT_HEADER - room;
  p.env().currentTick = 1000;
  Outcome o;
  for (int call = 0; call < 100; ++call) {
    uint32_t left = budget;
    int r = kv::playEnv(p.env(), &p.h->table(), p.data(), left);
    kv::flushOverruns();
    o.results.push_back(r);
    o.budgetsLeft.push_back(r == 0 ? 0 : left);
    if (r != kv::kEventsDue) break;
  }
  OutputBuffer *b = p.h->buffer(0);
  o.bytes = hex(Bytes(kelvoraOutputData(b), kelvoraOutputData(b) + b->used));
  o.lines = p.h->lines();
  o.readOffset = p.offset(p.ps().readPos);
  o.nextEventTick = p.ps().nextEventTick;
  o.runningStatus = p.ps().runningStatus;
  o.usedChMask = p.ps().usedChMask;
  return o;
}

}  // namespace

// The interpreter takes the budget and the buffer's room in runs of events
// and knows which channels it may write without a test: whatever the room
// left and the budget of each call, it must write, count and stop exactly as
// sendChMsg would message by message.
TEST(FastPaths, PlayEnvWritesAsSendChMsgWhateverTheRoomAndTheBudget) {
  // Notes on and off by status, running status and the zero-delta marker on
  // two channels, a volume, a program change and a pitch bend between them,
  // a delta time of two bytes, then a controller 32 that sends channel 1 to
  // port 1, which has no buffer, and notes behind it; end of track.
  const Bytes events = {0x00, 0x90, 0x3C, 0x64, 0x00, 0x91, 0x40, 0xE4, 0x3E, 0x64,
                        0x01, 0x80, 0xBC, 0x81, 0x40, 0x00, 0xB0, 0x07, 0x50, 0x00,
                        0xC1, 0x05, 0x81, 0x00, 0xE0, 0x00, 0x40, 0x00, 0x90, 0x43,
                        0x64, 0x00, 0x80, 0x43, 0x00, 0xB1, 0x20, 0x01, 0x00, 0x91,
                        0x45, 0x64, 0x00, 0x90, 0x47, 0x64, 0x00, 0xFF, 0x2F, 0x00};
  for (uint32_t budget : {1u, 2u, 3u, 5u, 8u, UINT32_MAX}) {
    for (uint32_t room = 0; room <= 40; ++room) {
      SCOPED_TRACE("budget " + std::to_string(budget) + ", room " + std::to_string(room));
      Outcome fast = playInCalls(events, room, budget, false);
      Outcome reference = playInCalls(events, room, budget, true);
      EXPECT_EQ(fast.results, reference.results);
      EXPECT_EQ(fast.budgetsLeft, reference.budgetsLeft);
      EXPECT_EQ(fast.bytes, reference.bytes);
      EXPECT_EQ(fast.lines, reference.lines);
      EXPECT_EQ(fast.readOffset, reference.readOffset);
      EXPECT_EQ(fast.nextEventTick, reference.nextEventTick);
      EXPECT_EQ(fast.runningStatus, reference.runningStatus);
      EXPECT_EQ(fast.usedChMask, reference.usedChMask);
    }
  }
  // The whole stream with room for all of it, as a check on the reference.
  Outcome all = playInCalls(events, 56, UINT32_MAX, false);
  EXPECT_EQ(all.bytes,
            "90 3c 64 91 40 64 91 3e 64 80 3c 81 40 b0 07 50 c1 05 e0 00 40 90 43 64 80 43 "
            "90 47 64");
  EXPECT_TRUE(all.lines.empty());
}

namespace {

// Makes every event of p take the checked path: port 0's buffer, the one
// the fast loop writes, is full, so that it takes no event, and every
// channel goes to port 1, whose buffer gets what the checked path sends.
void forceChecked(kelvora::test::Player &p) {
  OutputBuffer *full = p.h->buffer(0);
  full->used = full->size - KELVORA_OUTPUT_HEADER;
  for (uint16_t &m : p.env().chPortMask) m = 2;
}
// What the run sent: port 0's bytes, or port 1's for a checked run.
std::string sent(kelvora::test::Player &p, bool checked) {
  OutputBuffer *b = p.h->buffer(checked ? 1 : 0);
  return hex(Bytes(kelvoraOutputData(b), kelvoraOutputData(b) + b->used));
}

// Everything a loop marker can change, after one playEnv call at tick 30.
struct MarkerOutcome {
  int result;
  std::string bytes;
  std::vector<std::string> lines;
  uint32_t readOffset, nextEventTick, currentTick, runningStatus;
  uint8_t nrpnSelect, loopId, id0, remaining0;
  std::vector<int> table;  // id and remaining of every entry
  bool operator==(const MarkerOutcome &) const = default;
};

// events played on the fast path (room for every message) or on the checked
// path (forceChecked).
MarkerOutcome playMarkers(const Bytes &events, bool loopsOff, bool checked) {
  kelvora::test::Player p(events, {}, 96, 2, 256);
  if (loopsOff) p.env().flags |= LOOPS_OFF;
  if (checked) forceChecked(p);
  MarkerOutcome o{};
  o.result = p.play(30);
  o.bytes = sent(p, checked);
  o.lines = p.h->lines();
  o.readOffset = p.offset(p.ps().readPos);
  o.nextEventTick = p.ps().nextEventTick;
  o.currentTick = p.env().currentTick;
  o.runningStatus = p.ps().runningStatus;
  o.nrpnSelect = p.ps().nrpnSelect;
  o.loopId = p.ps().loopId;
  o.id0 = p.ps().loops[0].id;
  o.remaining0 = p.ps().loops[0].remaining;
  for (const LoopEntry &e : p.ps().loops) o.table.insert(o.table.end(), {e.id, e.remaining});
  return o;
}

}  // namespace

// The fast path keeps a loop marker only where loopControl would pass it by,
// decided from the selection (controller 99's value, the loop id, LOOPS_OFF):
// for every marker under every selection, it must end exactly as the checked
// path does, and both as loopControl says.
TEST(FastPaths, EveryLoopMarkerFormPlaysAsOnTheCheckedPath) {
  // A loop start for id 3 at tick 0 (99 = 0, 6 = 3), a note at tick 10; or,
  // with no selection, a note at tick 0 and one at tick 10.
  const Bytes started = {0x00, 0xB0, 99, 0, 0x00, 6, 3, 0x0A, 0x90, 0x3C, 0x64};
  const Bytes fresh = {0x00, 0x90, 0x3B, 0x64, 0x0A, 0x90, 0x3C, 0x64};
  struct Case {
    const char *what;
    Bytes selection;  // events at tick 20 that set the selection; none: no 99 before
    uint8_t controller, value;
    uint8_t nrpnSelect, loopId;  // loopControl's state behind the marker
    bool jumps;                  // a loop end that sends the stream back to tick 0
  } cases[] = {
      {"no selection, 6", {}, 6, 5, 255, 5, false},
      {"no selection, 38", {}, 38, 2, 255, 255, false},
      {"no selection, 98", {}, 98, 1, 255, 255, false},
      {"no selection, 99 = 1", {}, 99, 1, 1, 255, false},
      {"start selected, id 3, 38", {0xB0, 101, 0}, 38, 2, 0, 3, false},
      {"start selected, id 3, 6 (a start for id 6)", {0xB0, 101, 0}, 6, 6, 0, 6, false},
      {"start selected, 6 (another start)", {0xB0, 99, 0}, 6, 4, 0, 4, false},
      {"start selected, 38", {0xB0, 99, 0}, 38, 2, 0, 255, false},
      {"start selected, 98", {0xB0, 99, 0}, 98, 0, 0, 255, false},
      {"start selected, 99 = 0", {0xB0, 99, 0}, 99, 0, 0, 255, false},
      {"end selected, no id, 38", {0xB0, 99, 1}, 38, 2, 1, 255, false},
      {"end selected, id 3, 38 (loop end)", {0xB0, 99, 1, 0x00, 6, 3}, 38, 2, 1, 3, true},
      {"end selected, id 3, 6", {0xB0, 99, 1, 0x00, 6, 3}, 6, 7, 1, 7, false},
      {"end selected, id 3, 98", {0xB0, 99, 1, 0x00, 6, 3}, 98, 9, 1, 3, false},
      {"end selected, id 3, 99 = 5", {0xB0, 99, 1, 0x00, 6, 3}, 99, 5, 5, 255, false},
      {"end selected, unknown id 9, 38", {0xB0, 99, 1, 0x00, 6, 9}, 38, 2, 1, 9, false},
      {"other selection, 6", {0xB0, 99, 5}, 6, 3, 5, 3, false},
      {"other selection, 38", {0xB0, 99, 5, 0x00, 6, 3}, 38, 2, 5, 3, false},
  };
  for (const Case &c : cases) {
    for (bool loopsOff : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (loopsOff ? ", loops off" : ""));
      // The selection at tick 20, the marker (on channel 1, by running status
      // where the selection left channel 0's), two notes, end at tick 40.
      Bytes events = c.selection.empty() ? fresh : started;
      events.push_back(0x0A);
      if (c.selection.empty()) {
        events.insert(events.end(), {0xB1, c.controller, c.value});
      } else {
        events.insert(events.end(), c.selection.begin(), c.selection.end());
        events.insert(events.end(), {0x00, c.controller, c.value});
      }
      events.insert(events.end(), {0x00, 0x90, 0x3E, 0x64, 0x00, 0x40, 0x64, 0x14, 0xFF, 0x2F, 0x00,
                                   0x00, 0x00, 0x00});
      MarkerOutcome fast = playMarkers(events, loopsOff, false);
      MarkerOutcome checked = playMarkers(events, loopsOff, true);
      EXPECT_EQ(fast.result, checked.result);
      EXPECT_EQ(fast.bytes, checked.bytes);
      EXPECT_EQ(fast.lines, checked.lines);
      EXPECT_EQ(fast.readOffset, checked.readOffset);
      EXPECT_EQ(fast.nextEventTick, checked.nextEventTick);
      EXPECT_EQ(fast.currentTick, checked.currentTick);
      EXPECT_EQ(fast.runningStatus, checked.runningStatus);
      EXPECT_EQ(fast.nrpnSelect, checked.nrpnSelect);
      EXPECT_EQ(fast.loopId, checked.loopId);
      EXPECT_EQ(fast.id0, checked.id0);
      EXPECT_EQ(fast.remaining0, checked.remaining0);
      EXPECT_EQ(fast.table, checked.table);
      // And what loopControl makes of the marker.
      bool jumped = c.jumps && !loopsOff;
      EXPECT_EQ(fast.nrpnSelect, c.nrpnSelect);
      EXPECT_EQ(fast.loopId, c.loopId);
      EXPECT_EQ(fast.id0, c.selection.empty() ? 255 : 3);
      EXPECT_EQ(fast.remaining0, jumped ? 1 : 255);
      // A jump goes back behind the loop start, to the note at tick 10.
      EXPECT_EQ(fast.nextEventTick, jumped ? 10u : 40u);
      EXPECT_EQ(fast.currentTick, jumped ? 0u : 30u);
      EXPECT_EQ(fast.lines, c.controller == 38 && c.loopId == 9 && !loopsOff
                                ? std::vector<std::string>{"not found loop start 9\n"}
                                : std::vector<std::string>{});
    }
  }
}

namespace {

// Everything an event on channel 3 can change, after one playEnv call at
// tick 30, as text for a failure that says which.
std::string channelState(kelvora::test::Player &p) {
  const PlayerState &ps = p.ps();
  const auto *sh = reinterpret_cast<const uint8_t *>(&ps.chShadow[3]);
  return "read at " + std::to_string(p.offset(ps.readPos)) + ", next " +
         std::to_string(ps.nextEventTick) + ", running " + std::to_string(ps.runningStatus) +
         ", used " + std::to_string(ps.usedChMask) + ", select " + std::to_string(ps.nrpnSelect) +
         ", loop id " + std::to_string(ps.loopId) + ", shadow " +
         hex(Bytes(sh, sh + sizeof(ChannelShadow))) + ", volume " + std::to_string(ps.chVolume[3]);
}

// The fast path with room for every message, or the checked path
// (forceChecked): the result, what was sent, whether a byte behind it was
// written, and channelState. The scales are not unity, so that a volume is
// scaled. table as Player's.
std::string playState(const Bytes &events, bool checked,
                      const std::vector<std::pair<uint8_t, uint8_t>> &table = {}) {
  kelvora::test::Player p(events, table, 96, 2, 256);
  p.ps().masterVolume = 100;
  for (uint8_t &s : p.ps().chVolumeScale) s = 200;
  OutputBuffer *out = p.h->buffer(checked ? 1 : 0);
  uint8_t *end = kelvoraOutputData(out) + out->size - KELVORA_OUTPUT_HEADER;
  std::fill(kelvoraOutputData(out), end, 0xEE);
  if (checked) forceChecked(p);
  int result = p.play(30);
  bool untouched =
      std::all_of(kelvoraOutputData(out) + out->used, end, [](uint8_t b) { return b == 0xEE; });
  return "result " + std::to_string(result) + ", sent " + sent(p, checked) +
         (untouched ? "" : " and bytes behind it") + ", " + channelState(p);
}

}  // namespace

// Each kind of channel event has its own short path in the fast loop: each
// must send and change exactly what the checked path does, as its channel's
// first message, behind a note of its channel (written in place), by running
// status and tied to the next event by the zero-delta marker. (Controller
// 32, whose message goes to another port, is
// PlayEnvWritesAsSendChMsgWhateverTheRoomAndTheBudget's.)
TEST(FastPaths, EveryKindOfChannelEventLeavesTheStateOfTheCheckedPath) {
  const std::vector<Bytes> events = {
      {0x93, 0x3C, 0x64}, {0x83, 0x3C},    {0xA3, 0x3C, 0x40}, {0xB3, 0, 2},   {0xB3, 1, 20},
      {0xB3, 2, 30},      {0xB3, 5, 40},   {0xB3, 7, 100},     {0xB3, 7, 127}, {0xB3, 10, 64},
      {0xB3, 11, 90},     {0xB3, 64, 127}, {0xB3, 65, 0},      {0xB3, 91, 40}, {0xB3, 100, 0},
      {0xB3, 101, 0},     {0xB3, 120, 0},  {0xB3, 6, 2},       {0xB3, 38, 1},  {0xB3, 0x87, 5},
      {0xC3, 0x05},       {0xD3, 0x50},    {0xE3, 0x00, 0x40},
  };
  for (const Bytes &e : events) {
    for (int form = 0; form < 4; ++form) {
      SCOPED_TRACE(hex(e) + ", form " + std::to_string(form));
      // At tick 20 the event: form 1 behind a note of its channel; form 2
      // twice, the second by running status; form 3 marked, so that the note
      // behind it comes at once. The last message sent, but in form 3, so
      // that a byte written behind it would stay. End at tick 40.
      Bytes s = {0x14};
      if (form == 1) s.insert(s.end(), {0x93, 0x30, 0x64, 0x00});
      s.insert(s.end(), e.begin(), e.end());
      if (form == 2) {
        s.push_back(0x00);
        s.insert(s.end(), e.begin() + 1, e.end());
      }
      if (form == 3) {
        s.back() |= 0x80;
        s.insert(s.end(), {0x93, 0x3E, 0x64});
      }
      s.insert(s.end(), {0x14, 0xFF, 0x2F, 0x00, 0x00, 0x00, 0x00});
      EXPECT_EQ(playState(s, false), playState(s, true));
    }
  }
  // Table-compressed events: an entry of channel 3, one of channel 5 (which
  // is routed apart from 3), one the table does not have, and the marker
  // bit, each behind a note of channel 3 and before an event of it.
  std::vector<std::pair<uint8_t, uint8_t>> table;
  for (uint8_t n = 0; n < 16; ++n)
    table.emplace_back(static_cast<uint8_t>(n == 3 ? 0x95 : 0x90 | n), 60 + n);
  for (const Bytes &e :
       std::vector<Bytes>{{0xA3, 0x05}, {0xA3, 0x15}, {0xA3, 0x85}, {0xA1, 0x0F}}) {
    SCOPED_TRACE(hex(e) + ", compressed");
    Bytes s = {0x14, 0x93, 0x30, 0x64, 0x00};
    s.insert(s.end(), e.begin(), e.end());
    if ((e[1] & 0x80) == 0) s.push_back(0x00);
    s.insert(s.end(), {0xA3, 0x05, 0x14, 0xFF, 0x2F, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(playState(s, false, table), playState(s, true, table));
  }
}
