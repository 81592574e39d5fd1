// The event stream interpreter: channel events with running status and the
// zero-delta marker, the compression table, the controllers it acts on, meta,
// escape and exclusive events. Every way a stream can fail is a row of
// Malformed.EventStreamTable (test_malformed.cpp).
#include "support/hex.h"
#include "test_midi_support.h"

using kelvora::test::Bytes;
using kelvora::test::hex;
using kelvora::test::Player;
using kelvora::test::Track;

namespace {

const Bytes kEnd = {0xFF, 0x2F, 0x00};

std::vector<std::string> one(const std::string &line) { return {line}; }

}  // namespace

TEST(Interpreter, ZeroDeltaMarkerPlaysTheNextEventAtOnce) {
  Player p(Track().ev(0, {0x90, 0x3C, 0xE4}).raw({0x80, 0x3C}).end(16).bytes);
  EXPECT_EQ(p.play(0), 1);
  EXPECT_EQ(hex(p.h->take()), "90 3c 64 80 3c");
  EXPECT_EQ(p.ps().nextEventTick, 16u);
  EXPECT_EQ(*p.ps().readPos, 0xFF);
}

TEST(Interpreter, RunningStatusAndNoteOffWithoutVelocity) {
  Player p(Track()
               .ev(0, {0x90, 0x3C, 0x64})
               .ev(5, {0x3E, 0x50})
               .ev(1, {0x81, 0x3C})
               .ev(0, {0x3E})
               .end()
               .bytes);
  EXPECT_EQ(p.play(0), 1);
  EXPECT_EQ(hex(p.h->take()), "90 3c 64");
  EXPECT_EQ(p.play(4), 1);  // nothing due yet: nothing read
  EXPECT_EQ(p.h->buffer(0)->used, 0u);
  EXPECT_EQ(p.play(5), 1);
  EXPECT_EQ(hex(p.h->take()), "90 3e 50");
  EXPECT_EQ(p.play(6), 0);  // both note offs, then the end
  EXPECT_EQ(hex(p.h->take()), "81 3c 81 3e");
  EXPECT_TRUE(p.env().flags & MIDI_END);
}

TEST(Interpreter, ThreeEventsAtOneTickThenStopsBeforeTheFourth) {
  Player p(Track()
               .ev(0, {0xC0, 5})
               .ev(0, {0xD0, 0x40})
               .ev(0, {0xE0, 0x00, 0x40})
               .ev(3, {0x90, 1, 2})
               .end()
               .bytes);
  EXPECT_EQ(p.play(0), 1);
  EXPECT_EQ(hex(p.h->take()), "c0 05 d0 40 e0 00 40");
  EXPECT_EQ(*p.ps().readPos, 0x90);
  EXPECT_EQ(p.ps().nextEventTick, 3u);
}

TEST(Interpreter, TempoEvents) {
  struct Case {
    uint8_t b0, b1, b2;
    uint32_t usec, period;
    std::string line;
  } cases[] = {{0x07, 0xA1, 0x20, 500000, 666666, "TEMPO = 120\n"},
               {0x03, 0xD0, 0x90, 250000, 333333, "TEMPO = 240\n"},
               {0x00, 0x00, 0x00, 0, 0, "TEMPO = 0\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Player p(Track().ev(0, {0xFF, 0x51, 0x03, c.b0, c.b1, c.b2}).end(1).bytes);
    p.ps().tickPeriod = 1;  // must be recomputed
    EXPECT_EQ(p.play(0), 1);
    EXPECT_EQ(p.ps().usecPerBeat, c.usec);
    EXPECT_EQ(p.ps().tickPeriod, c.period);
    EXPECT_EQ(p.h->lines(), one(c.line));
  }
}

TEST(Interpreter, MetaCallbackConsumesEventsAndOtherTypesAreSkipped) {
  struct Meta {
    uint32_t type;
    Bytes data;
  };
  static std::vector<Meta> seen;
  seen.clear();
  Player p(Track()
               .ev(0, {0xFF, 0x01, 0x02, 'h', 'i'})
               .ev(0, {0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90})
               .end(2)
               .bytes);
  p.env().metaCallback = [](uint32_t type, const uint8_t *d, uint32_t n,
                            uint32_t user) -> uint32_t {
    seen.push_back({type, Bytes(d, d + n)});
    return user;
  };
  p.env().metaUser = 0;  // consume everything
  EXPECT_EQ(p.play(0), 1);
  EXPECT_EQ(p.ps().usecPerBeat, 500000u);  // tempo consumed: unchanged, no line
  EXPECT_TRUE(p.h->lines().empty());
  EXPECT_EQ(p.play(2), 0);  // end of track consumed: stops without MIDI_END
  EXPECT_FALSE(p.env().flags & MIDI_END);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, 0x01u);
  EXPECT_EQ(hex(seen[0].data), "68 69");
  EXPECT_EQ(seen[1].type, 0x51u);
  EXPECT_EQ(seen[2].type, 0x2Fu);

  Player q(Track().ev(0, {0xFF, 0x01, 0x02, 'h', 'i'}).end(2).bytes);
  q.env().metaCallback = p.env().metaCallback;
  q.env().metaUser = 1;  // normal handling
  EXPECT_EQ(q.play(0), 1);
  EXPECT_EQ(q.play(2), 0);
  EXPECT_TRUE(q.env().flags & MIDI_END);
  EXPECT_EQ(q.h->buffer(0)->used, 0u);
}

TEST(Interpreter, EscapeIsSkippedAndExclusiveHasOneByteBeforeItsLength) {
  // 0xF7: length right behind the status. 0xF0: one unused byte, then the
  // length, then the body that is written behind 0xF0.
  Player p(Track()
               .ev(0, {0xF7, 0x03, 0x90, 0x3C, 0x64})
               .ev(0, {0xF0, 0x00, 0x03, 0x41, 0x42, 0xF7})
               .ev(0, {0x3C, 0x40})
               .end()
               .bytes);
  p.ps().runningStatus = 0;
  EXPECT_EQ(p.play(0), 0);
  // Neither event sets a running status, so the 0x3C behind them fails.
  EXPECT_EQ(hex(p.h->take()), "f0 41 42 f7");
  EXPECT_EQ(p.h->lines(), one("playEnv running status error 3c 00\n"));
}

TEST(Interpreter, CompressionTableCases) {
  std::vector<std::pair<uint8_t, uint8_t>> table = {{0x91, 0x3C}, {0x92, 0x40}};
  // c = 0x05: k = 0x01, valid, velocity 5 x 8 + 7. c = 0x15: k = 0x11, not
  // valid, nothing sent. c = 0x85: k = 0x81, not valid, and its bit 7 is the
  // marker: the next event follows with no delta.
  Player p(Track()
               .ev(0, {0xA1, 0x05})
               .ev(0, {0xA1, 0x15})
               .ev(0, {0xA0, 0x0F})
               .ev(0, {0xA1, 0x85})
               .raw({0x90, 0x01, 0x02})
               .end(5)
               .bytes,
           table);
  ASSERT_NE(p.ps().comprTable, nullptr);
  EXPECT_EQ(p.play(0), 1);
  EXPECT_EQ(hex(p.h->take()), "92 40 2f 91 3c 7f 90 01 02");
  EXPECT_EQ(p.ps().nextEventTick, 5u);
  EXPECT_EQ(p.ps().chShadow[1].program, 255);  // changes no state

  Player plain(Track().ev(0, {0xA1, 0x3C, 0x40}).end().bytes);
  EXPECT_EQ(plain.ps().comprTable, nullptr);
  EXPECT_EQ(plain.play(0), 0);
  EXPECT_EQ(hex(plain.h->take()), "a1 3c 40");
}

TEST(Interpreter, ControllersActedOn) {
  Player p(Track()
               .ev(0, {0xB2, 32, 3})     // channel 2 to port 3, this message included
               .ev(0, {0xB1, 7, 0xE4})   // volume 100 with the marker
               .raw({0xB1, 0x87, 0x64})  // controller byte with the marker: not acted on
               .raw({0xB1, 121, 0})      // reset all controllers: sent, no state
               .end(1)
               .bytes,
           {}, 96, 4);
  p.ps().chVolumeScale[1] = 64;
  EXPECT_EQ(p.play(0), 1);
  EXPECT_EQ(p.env().chPortMask[2], 0x0008);
  EXPECT_EQ(hex(p.h->take(3)), "b2 20 03");
  EXPECT_EQ(hex(p.h->take(0)), "b1 07 32 b1 07 64 b1 79 00");
  EXPECT_EQ(p.ps().chVolume[1], 100);
  EXPECT_EQ(p.ps().chShadow[1].volume, 100);
  EXPECT_EQ(p.ps().nextEventTick, 1u);  // both marked events saved their deltas
}

TEST(Interpreter, ShadowIsWrittenWithoutMarkersAndWithoutOutputToo) {
  Player p(Track()
               .ev(0, {0xB3, 0, 1})
               .ev(0, {0xB3, 1, 2})
               .ev(0, {0xB3, 2, 3})
               .ev(0, {0xB3, 5, 4})
               .ev(0, {0xB3, 10, 5})
               .ev(0, {0xB3, 11, 6})
               .ev(0, {0xB3, 64, 7})
               .ev(0, {0xB3, 65, 8})
               .ev(0, {0xC3, 9})
               .ev(0, {0xE3, 0x80, 0xC0})  // pitch bend 0x2000 with the marker
               .raw(kEnd)
               .bytes);
  EXPECT_EQ(p.play(0, false), 0);
  EXPECT_TRUE(p.env().flags & MIDI_END);
  EXPECT_EQ(p.h->buffer(0)->used, 0u);
  EXPECT_EQ(p.ps().usedChMask, 0x0008);
  const ChannelShadow &sh = p.ps().chShadow[3];
  EXPECT_EQ(Bytes({sh.bank, sh.modulation, sh.breath, sh.portaTime, sh.pan, sh.expression,
                   sh.sustain, sh.portamento, sh.program}),
            Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(sh.pitchBend, 0x4000);
  EXPECT_EQ(sh.volume, 255);
}
