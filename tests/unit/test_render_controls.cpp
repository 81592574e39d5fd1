// --speed and --start: the library's tempo scale and its locates, as render
// and play use them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "host/formats/seqdata.h"
#include "host/render/render.h"
#include "support/hex.h"

using namespace kelvora::host;
using kelvora::test::hex;

namespace {

using Bytes = std::vector<uint8_t>;

void ev(Bytes &s, uint32_t delta, std::initializer_list<uint8_t> event) {
  appendVarLen(s, delta);
  s.insert(s.end(), event);
}

// Division 96 at 120 bpm: one quarter note (0.5 s) for each key in turn.
BlockSpec quarters(std::initializer_list<uint8_t> keys) {
  BlockSpec b;
  for (uint8_t k : keys) {
    ev(b.events, 0, {0x90, k, 100});
    ev(b.events, 96, {0x80, k});
  }
  ev(b.events, 0, {0xFF, 0x2F, 0x00});
  return b;
}

// Block 0: 60 62 64 65 (2 s); block 1: 72 74 (1 s); song 0 plays both.
Bytes data() {
  return writeSequenceData({quarters({60, 62, 64, 65}), quarters({72, 74})},
                           {{{0xA0, 0x00, 0x00, 0xA0, 0x00, 0x01, 0xA0, 0x7F, 0x7F}, true}})
      .bytes;
}

RenderOptions options(RenderTarget target, double speed = 1, double start = 0) {
  RenderOptions o;
  o.target = target;
  o.speed = speed;
  o.startSeconds = start;
  return o;
}

struct Heard {
  std::vector<uint8_t> keys;  // note ons in order
  uint64_t firstUsec = 0, durationUsec = 0;
};
Heard hear(const RenderOptions &o) {
  RenderResult r = renderImage(data(), o);
  EXPECT_TRUE(r.ended) << r.failure;
  Heard h;
  for (const MidiMessage &m : r.messages)
    if (m.bytes[0] == 0x90) {
      if (h.keys.empty()) h.firstUsec = m.timeUsec;
      h.keys.push_back(m.bytes[1]);
    }
  h.durationUsec = r.durationUsec;
  return h;
}

}  // namespace

TEST(RenderControls, SpeedAndStartOfABlockAndASong) {
  struct Case {
    const char *name;
    RenderOptions o;
    std::vector<uint8_t> keys;
    double seconds;    // the render's length
    double first = 0;  // the first note's time
  } cases[] = {
      {"block", options(RenderTarget::Block), {60, 62, 64, 65}, 2.0},
      {"block twice as fast", options(RenderTarget::Block, 2), {60, 62, 64, 65}, 1.0},
      {"block half as fast", options(RenderTarget::Block, 0.5), {60, 62, 64, 65}, 4.0},
      {"block from 1 s", options(RenderTarget::Block, 1, 1.0), {64, 65}, 1.0},
      // The first tick at or after the start: 1.2 s lies in tick 230.4.
      {"block from 1.2 s", options(RenderTarget::Block, 1, 1.2), {65}, 0.8, 0.3},
      {"block from 1 s at speed 2", options(RenderTarget::Block, 2, 1.0), {64, 65}, 0.5},
      {"song", options(RenderTarget::Song), {60, 62, 64, 65, 72, 74}, 3.0},
      {"song twice as fast", options(RenderTarget::Song, 2), {60, 62, 64, 65, 72, 74}, 1.5},
      // Within block 0: the song starts at block 0, from its start.
      {"song from 1 s", options(RenderTarget::Song, 1, 1.0), {60, 62, 64, 65, 72, 74}, 3.0},
      {"song from 2.5 s", options(RenderTarget::Song, 1, 2.5), {72, 74}, 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Heard h = hear(c.o);
    EXPECT_EQ(hex(h.keys), hex(c.keys));
    // Within one MIDI tick (5.2 ms): a start falls on the nearest.
    EXPECT_NEAR(static_cast<double>(h.durationUsec) / 1e6, c.seconds, 0.0053);
    EXPECT_NEAR(static_cast<double>(h.firstUsec) / 1e6, c.first, 0.0053);
  }
}

TEST(RenderControls, AStartPastTheEndIsRefusedWithOneLine) {
  struct Case {
    RenderTarget target;
    const char *message;
  } cases[] = {
      {RenderTarget::Block, "--start 5.000 s is past the end of block 0, at 2.000 s"},
      {RenderTarget::Song, "--start 5.000 s is past the end of song 0, at 3.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    try {
      renderImage(data(), options(c.target, 1, 5.0));
      ADD_FAILURE() << "rendered";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(checkRenderOptions(options(RenderTarget::Block, 0)), std::invalid_argument);
  EXPECT_THROW(checkRenderOptions(options(RenderTarget::Block, 300)), std::invalid_argument);
  EXPECT_EQ(tempoScaleOf(1.5), 384u);
}

// Division 960 at 120 bpm: a tick is 520.83 us, which the library keeps as
// 66,666 in 1/128 us, 0.67 short. By 30 s the ticks it counts lie 300 us
// early, more than half a tick: a start found on its clock takes the tick
// after the one at 30 s and loses the notes there. Counted at the written
// tempo the notes at exactly 30 s are the first heard, and the one a tick
// before is not.
TEST(RenderControls, AStartAtANotesExactTimePlaysTheNote) {
  BlockSpec b;
  b.division = 960;
  ev(b.events, 0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});  // 500,000 us per quarter
  ev(b.events, 57599, {0x90, 59, 100});
  ev(b.events, 1, {0x90, 60, 100});
  for (uint8_t k = 61; k <= 65; ++k) ev(b.events, 0, {0x90, k, 100});
  ev(b.events, 1, {0x90, 66, 100});
  ev(b.events, 960, {0xFF, 0x2F, 0x00});
  const Bytes image = writeSequenceData({b}, {{{0xA0, 0x00, 0x00, 0xA0, 0x7F, 0x7F}, true}}).bytes;
  for (double start : {30.0, 29.9999996, 30.0000004}) {
    SCOPED_TRACE(start);
    RenderResult r = renderImage(image, options(RenderTarget::Block, 1, start));
    std::vector<uint8_t> keys;
    for (const MidiMessage &m : r.messages) {
      if (m.bytes[0] != 0x90) continue;
      keys.push_back(m.bytes[1]);
      if (m.bytes[1] == 60) {
        EXPECT_LE(m.timeUsec, 1000u);  // the first tick plays it
      }
    }
    EXPECT_EQ(hex(keys), "3c 3d 3e 3f 40 41 42");
  }
  // Past the tick at 30 s, the next one is taken.
  RenderResult later = renderImage(image, options(RenderTarget::Block, 1, 30.0002));
  std::vector<uint8_t> keys;
  for (const MidiMessage &m : later.messages)
    if (m.bytes[0] == 0x90) keys.push_back(m.bytes[1]);
  EXPECT_EQ(hex(keys), "42");
}

// A song's start picks its block by the written tempo too. Block 0 is 30 s
// at division 9600 (a tick of 52.083 us, which the library keeps 0.67/128 us
// short): by its end the library's clock is 3 ms ahead, and a start found on
// it took block 1 from 29.997 s on and lost the note at 29.998 s.
TEST(RenderControls, ASongStartJustBeforeABlockEndStartsThatBlock) {
  BlockSpec b;
  b.division = 9600;
  ev(b.events, 0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});  // 500,000 us per quarter
  ev(b.events, 0, {0x90, 50, 100});
  ev(b.events, 575980, {0x90, 59, 100});  // 29.99896 s
  ev(b.events, 20, {0xFF, 0x2F, 0x00});   // 30.000 s
  const Bytes image =
      writeSequenceData({b, quarters({72})},
                        {{{0xA0, 0x00, 0x00, 0xA0, 0x00, 0x01, 0xA0, 0x7F, 0x7F}, true}})
          .bytes;
  struct Case {
    double start;
    const char *keys;
  } cases[] = {
      {29.998, "32 3b 48"},
      {29.9999, "32 3b 48"},
      {30.0, "48"},  // the note at exactly 30 s, block 1's first
      {30.4, "48"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.start);
    RenderResult r = renderImage(image, options(RenderTarget::Song, 1, c.start));
    EXPECT_TRUE(r.ended) << r.failure;
    std::vector<uint8_t> keys;
    for (const MidiMessage &m : r.messages)
      if (m.bytes[0] == 0x90) keys.push_back(m.bytes[1]);
    EXPECT_EQ(hex(keys), c.keys);
  }
  uint64_t at = 0;
  EXPECT_EQ(songBlockAt(image, options(RenderTarget::Song), 30'200'000, &at), 1u);
  EXPECT_EQ(at, 30'000'000u);
  // The blocks are measured at the song's tempo: at 60 bpm block 0 of
  // data() lasts 4 s.
  const Bytes slow =
      writeSequenceData(
          {quarters({60, 62, 64, 65}), quarters({72, 74})},
          {{{0xA0, 0x21, 60, 0xA0, 0x00, 0x00, 0xA0, 0x00, 0x01, 0xA0, 0x7F, 0x7F}, true}})
          .bytes;
  EXPECT_EQ(songBlockAt(slow, options(RenderTarget::Song), 3'900'000, &at), 0u);
  EXPECT_EQ(songBlockAt(slow, options(RenderTarget::Song), 4'100'000, &at), 1u);
  EXPECT_EQ(at, 4'000'000u);
}
