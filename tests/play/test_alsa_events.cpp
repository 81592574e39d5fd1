// The ALSA sender's events, tried without a sequencer device: each whole
// message one event of its kind, scheduled at its time on the queue, and
// bytes that are no whole message refused without upsetting the next.
#include <gtest/gtest.h>

#include <vector>

#include "host/outputs/module/alsa_event.h"

using kelvora::host::AlsaEncoder;

namespace {

using Bytes = std::vector<uint8_t>;

bool encode(AlsaEncoder &e, const Bytes &b, snd_seq_event_t &ev, uint64_t dueNs = 0) {
  return e.encode(b.data(), b.size(), 3, 7, dueNs, ev);
}

}  // namespace

TEST(AlsaEvents, EachMessageIsOneEventOfItsKind) {
  struct Case {
    Bytes bytes;
    int type, channel, a, b;  // a, b: note and velocity, or parameter and value
  } cases[] = {
      {{0x90, 60, 100}, SND_SEQ_EVENT_NOTEON, 0, 60, 100},
      {{0x80, 60, 64}, SND_SEQ_EVENT_NOTEOFF, 0, 60, 64},
      {{0x95, 61, 0}, SND_SEQ_EVENT_NOTEON, 5, 61, 0},
      {{0xB1, 7, 100}, SND_SEQ_EVENT_CONTROLLER, 1, 7, 100},
      {{0xC2, 5}, SND_SEQ_EVENT_PGMCHANGE, 2, 0, 5},
      {{0xEF, 0x00, 0x40}, SND_SEQ_EVENT_PITCHBEND, 15, 0, 0},  // the centre
      {{0xE0, 0x7F, 0x7F}, SND_SEQ_EVENT_PITCHBEND, 0, 0, 8191},
  };
  AlsaEncoder e;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    snd_seq_event_t ev;
    ASSERT_TRUE(encode(e, c.bytes, ev));
    EXPECT_EQ(ev.type, c.type);
    if (c.type == SND_SEQ_EVENT_NOTEON || c.type == SND_SEQ_EVENT_NOTEOFF) {
      EXPECT_EQ(ev.data.note.channel, c.channel);
      EXPECT_EQ(ev.data.note.note, c.a);
      EXPECT_EQ(ev.data.note.velocity, c.b);
    } else {
      EXPECT_EQ(ev.data.control.channel, c.channel);
      EXPECT_EQ(ev.data.control.param, static_cast<unsigned>(c.a));
      EXPECT_EQ(ev.data.control.value, c.b);
    }
  }
}

TEST(AlsaEvents, AnExclusiveMessageLongerThanTheParsersBufferGoesWhole) {
  Bytes sysex(1000, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  AlsaEncoder e;
  snd_seq_event_t ev;
  ASSERT_TRUE(encode(e, sysex, ev));
  EXPECT_EQ(ev.type, SND_SEQ_EVENT_SYSEX);
  ASSERT_EQ(ev.data.ext.len, sysex.size());
  const auto *p = static_cast<const uint8_t *>(ev.data.ext.ptr);
  EXPECT_EQ(Bytes(p, p + ev.data.ext.len), sysex);
}

TEST(AlsaEvents, BytesThatAreNoWholeMessageAreRefusedAndForgotten) {
  AlsaEncoder e;
  snd_seq_event_t ev;
  for (const Bytes &bad : {Bytes{0xF0, 0x7D, 0x01}, Bytes{0x3C, 0x40}, Bytes{0x90, 0x3C}}) {
    SCOPED_TRACE(bad.size());
    EXPECT_FALSE(encode(e, bad, ev));
    // The next message is read on its own, nothing of the refused one kept.
    ASSERT_TRUE(encode(e, {0xB0, 64, 0}, ev));
    EXPECT_EQ(ev.type, SND_SEQ_EVENT_CONTROLLER);
    EXPECT_EQ(ev.data.control.param, 64u);
    EXPECT_EQ(ev.data.control.value, 0);
  }
}

TEST(AlsaEvents, AnEventIsScheduledAtItsTimeOnTheQueueToTheSubscribers) {
  AlsaEncoder e;
  snd_seq_event_t ev;
  ASSERT_TRUE(encode(e, {0x90, 60, 100}, ev, 61'500'000'250ull));
  EXPECT_EQ(ev.queue, 7);
  EXPECT_EQ(ev.flags & SND_SEQ_TIME_STAMP_MASK, SND_SEQ_TIME_STAMP_REAL);
  EXPECT_EQ(ev.flags & SND_SEQ_TIME_MODE_MASK, SND_SEQ_TIME_MODE_ABS);
  EXPECT_EQ(ev.time.time.tv_sec, 61u);
  EXPECT_EQ(ev.time.time.tv_nsec, 500'000'250u);
  EXPECT_EQ(ev.source.port, 3);
  EXPECT_EQ(ev.dest.client, SND_SEQ_ADDRESS_SUBSCRIBERS);
}
