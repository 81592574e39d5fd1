// The parts of the real-time player that need no server: the lateness
// figures and the notes it must end when stopped.
#include <gtest/gtest.h>

#include "host/formats/seqdata.h"
#include "host/outputs/realtime.h"
#include "support/hex.h"

using namespace kelvora::host;
using kelvora::test::hex;

TEST(RealTime, LatenessFiguresComeFromEveryTick) {
  LatenessStats s;
  // 1000 ticks: 989 on time, 10 at 500 us, one at 3 ms past a 1 ms interval.
  for (int i = 0; i < 989; ++i) s.add(0, 1000);
  for (int i = 0; i < 10; ++i) s.add(500, 1000);
  s.add(3000, 1000);
  EXPECT_EQ(s.count(), 1000u);
  EXPECT_EQ(s.largestUsec(), 3000u);
  EXPECT_EQ(s.laterThanInterval(), 1u);
  EXPECT_EQ(s.percentileUsec(0.99), 510u) << "the 990th tick, to its 10 us bucket";
  EXPECT_EQ(s.percentileUsec(0.5), 10u) << "on time is in the first bucket, reported as its top";
  // Past the histogram the largest is exact.
  LatenessStats far;
  far.add(900000, 1000);
  EXPECT_EQ(far.percentileUsec(0.99), 900000u);
  EXPECT_EQ(s.summary(1000),
            "1000 ticks: largest 3000 us late, 99th percentile 510 us, 1 later than one interval "
            "(1000 us)");
}

TEST(RealTime, SoundingNotesAreEndedPortByPort) {
  SoundingNotes n;
  auto msg = [](uint16_t port, uint8_t a, uint8_t b, uint8_t c) {
    return MidiMessage{0, port, MessageBytes::three(a, b, c)};
  };
  n.track(msg(0, 0x90, 60, 100));
  n.track(msg(0, 0x90, 62, 100));
  n.track(msg(0, 0x80, 62, 64));  // ended
  n.track(msg(3, 0x95, 40, 90));
  n.track(msg(3, 0x95, 41, 90));
  n.track(msg(3, 0x95, 41, 0));    // velocity 0 ends it too
  n.track(msg(1, 0xB0, 64, 127));  // not a note
  std::vector<MidiMessage> off = n.release(7000);
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0].port, 0);
  EXPECT_EQ(hex(off[0].bytes.toVector()), "80 3c 40");
  EXPECT_EQ(off[1].port, 3);
  EXPECT_EQ(hex(off[1].bytes.toVector()), "85 28 40");
  EXPECT_EQ(off[1].timeUsec, 7000u);
  EXPECT_FALSE(n.any());
}

// Deadlines count from the start, never from the last wake: however late a
// wait returned, the next one aims at its own absolute time, and none
// returns early. An interrupt cuts the wait short.
TEST(RealTime, TheClockWaitsForAbsoluteDeadlines) {
  TickClock clock;
  clock.start();
  volatile std::sig_atomic_t interrupted = 0;
  for (uint64_t t = 1000; t <= 50000; t += 1000) {
    uint64_t late = clock.waitUntil(t, interrupted);
    uint64_t now = clock.elapsedUsec();
    ASSERT_GE(now, t);
    EXPECT_LE(late, now - t);
  }
  // A deadline already past returns at once, with how late it is.
  EXPECT_GE(clock.waitUntil(1000, interrupted), 49000u);
  interrupted = 1;
  uint64_t before = clock.elapsedUsec();
  EXPECT_EQ(clock.waitUntil(before + 60000000, interrupted), 0u);
  EXPECT_LT(clock.elapsedUsec(), before + 60000000);
}
