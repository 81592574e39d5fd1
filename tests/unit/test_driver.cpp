// The virtual-time driver: the parse of the library's output stream, the
// time stamps, buffer growth and overrun reporting, the endless-loop policy.
#include <gtest/gtest.h>

#include <cstring>

#include "host/formats/seqdata.h"
#include "host/render/driver.h"
#include "platform/console.h"
#include "support/hex.h"

using kelvora::host::Driver;
using kelvora::host::DriverOptions;
using kelvora::host::MidiMessage;
using kelvora::host::parseOutputStream;
using kelvora::test::hex;

namespace {

// Drops the time and the port, which the tests check on their own, and leaves plain vectors, so
// that messages held in place and on the heap compare alike.
std::vector<std::vector<uint8_t>> bytesOf(const std::vector<MidiMessage> &ms) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto &m : ms) out.push_back(m.bytes.toVector());
  return out;
}

// Brackets keep the borders between messages visible: 90 3c 01 and 80 3c 40 give "[90 3c 01] [80
// 3c 40] ", while the same bytes split elsewhere give another text. The space behind the last
// bracket is part of the result, so an expected string written by hand needs it too.
std::string show(const std::vector<std::vector<uint8_t>> &ms) {
  std::string s;
  for (const auto &m : ms) s += "[" + hex(m) + "] ";
  return s;
}

// Writes bytes into a port's buffer as the library would.
void put(Driver &d, int port, const std::vector<uint8_t> &bytes) {
  // The pointer is fetched from the table on each call, because a buffer that grows moves to a new
  // block. Nothing here checks the room: the caller must keep used plus the new bytes within the
  // buffer's size less its header.
  auto *b = static_cast<OutputBuffer *>(d.system()->table->buffers[port].pointer);
  std::memcpy(kelvoraOutputData(b) + b->used, bytes.data(), bytes.size());
  b->used += static_cast<uint32_t>(bytes.size());
}

// An image of no bytes still counts as one slot. It gives the library nothing to play, so the
// output a test sees is what put wrote.
std::vector<uint8_t> oneEmptyImage() { return {}; }

}  // namespace

TEST(OutputStream, SplitsIntoStandardMessages) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char *name;
    Bytes stream;
    std::vector<Bytes> messages;
    // Counts bytes, not messages: a note on cut short after {0x90, 60} yields no message and 2
    // stray bytes. An exclusive without its F7 is kept as a message and adds nothing.
    size_t stray;
  } cases[] = {
      {"note off gets velocity 64", {0x83, 60}, {{0x83, 60, 64}}, 0},
      {"note on, controller, pitch bend",
       {0x90, 60, 100, 0xB1, 7, 90, 0xE2, 0x00, 0x40},
       {{0x90, 60, 100}, {0xB1, 7, 90}, {0xE2, 0x00, 0x40}},
       0},
      {"program and pressure are 2 bytes",
       {0xC0, 5, 0xD9, 33, 0xA0, 60, 1},
       {{0xC0, 5}, {0xD9, 33}, {0xA0, 60, 1}},
       0},
      {"exclusive ends at F7",
       {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x80, 1},
       {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {0x80, 1, 64}},
       0},
      {"exclusive without F7 ends at the next status",
       {0xF0, 0x41, 0x10, 0x90, 60, 1},
       {{0xF0, 0x41, 0x10}, {0x90, 60, 1}},
       0},
      {"empty exclusive body", {0xF0}, {{0xF0}}, 0},
      {"exclusive longer than the bytes held in place",
       {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xF7, 0xC0, 5},
       {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xF7}, {0xC0, 5}},
       0},
      {"exclusive without F7 at the end", {0xF0, 1, 2}, {{0xF0, 1, 2}}, 0},
      {"stray data byte skipped", {0x40, 0x90, 1, 2}, {{0x90, 1, 2}}, 1},
      {"message cut short", {0x90, 60}, {}, 2},
      {"system bytes are stray", {0xF8, 0xFF, 0xC1, 2}, {{0xC1, 2}}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MidiMessage> out;
    // Time 7 and port 3 are arbitrary marks. The parser has to copy them into each message,
    // whatever its kind or length.
    size_t stray = parseOutputStream(c.stream.data(), c.stream.size(), 7, 3, out);
    EXPECT_EQ(show(bytesOf(out)), show(c.messages)) << c.name;
    EXPECT_EQ(stray, c.stray) << c.name;
    for (const auto &m : out) {
      EXPECT_EQ(m.timeUsec, 7u) << c.name;
      EXPECT_EQ(m.port, 3u) << c.name;
    }
  }
}

TEST(OutputStream, MessageBytesCopyAndMoveInPlaceAndOnTheHeap) {
  using kelvora::host::MessageBytes;
  // 40 bytes are more than a message holds in place, so the second round of the loop works on the
  // heap and the first, with 3 bytes, does not.
  std::vector<uint8_t> longer(40);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<uint8_t>(i);
  for (const std::vector<uint8_t> &bytes : {std::vector<uint8_t>{0x90, 60, 1}, longer}) {
    MessageBytes a(bytes.data(), bytes.data() + bytes.size());
    MessageBytes copy(a);
    // Starts with a short value so that assigning the 40 bytes has to change from in-place to heap
    // storage. The two-byte assignment further down goes the other way.
    MessageBytes assigned = MessageBytes::three(1, 2, 3);
    assigned = a;
    EXPECT_EQ(copy.toVector(), bytes);
    EXPECT_EQ(assigned.toVector(), bytes);
    EXPECT_TRUE(copy == a);
    MessageBytes moved(std::move(copy));
    EXPECT_EQ(moved.toVector(), bytes);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from value is empty
    assigned = MessageBytes{0xC0, 5};
    EXPECT_EQ(hex(assigned), "c0 05");
    // Checked last, after the copy was moved from and the assigned value overwritten: a heap block
    // shared with either of them would show here.
    EXPECT_EQ(a.toVector(), bytes) << "the source stays whole";
  }
}

TEST(Driver, StampsEveryCallWithItsTimeAndEmptiesTheBuffers) {
  DriverOptions o;
  o.intervalUsec = 4167;
  o.ports = 2;
  Driver d({oneEmptyImage()}, o);
  d.init();
  EXPECT_EQ(d.now(), 0u);
  put(d, 1, {0xC0, 1});
  d.collect();  // bytes of an operation before the first tick: time 0
  put(d, 0, {0x90, 60, 1});
  put(d, 1, {0x81, 60});
  d.tick();  // the first tick happens one interval after the start
  d.tick();
  d.tick();
  // The second and third ticks found empty buffers. They add no message but still move the time,
  // so the controller written next is stamped 4 * 4167 = 16668.
  EXPECT_EQ(d.now(), 3u * 4167u);
  put(d, 0, {0xB0, 7, 100});
  d.tick();
  auto ms = d.take();
  ASSERT_EQ(ms.size(), 4u);
  struct Want {
    uint64_t time;
    uint16_t port;
    std::vector<uint8_t> bytes;
  } want[] = {{0, 1, {0xC0, 1}},
              {4167, 0, {0x90, 60, 1}},
              {4167, 1, {0x81, 60, 64}},
              {16668, 0, {0xB0, 7, 100}}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ms[i].timeUsec, want[i].time) << i;
    EXPECT_EQ(ms[i].port, want[i].port) << i;
    EXPECT_EQ(hex(ms[i].bytes), hex(want[i].bytes)) << i;
  }
  for (int p = 0; p < 2; ++p)
    EXPECT_EQ(static_cast<OutputBuffer *>(d.system()->table->buffers[p].pointer)->used, 0u);
  EXPECT_TRUE(d.take().empty()) << "take drains";
  EXPECT_EQ(d.now(), 4u * 4167u);
}

TEST(Driver, GrowsABufferThatACallFilledMoreThanHalf) {
  DriverOptions o;
  // 8 bytes of header and 100 of data. Half is measured on the data: 51 bytes pass 50, though they
  // would not pass half of the whole 108. The size then doubles to 216.
  o.bufferSize = 8 + 100;
  Driver d({oneEmptyImage()}, o);
  d.init();
  std::vector<uint8_t> notes;
  for (int i = 0; i < 17; ++i) notes.insert(notes.end(), {0x90, 60, 1});  // 51 bytes
  put(d, 0, notes);
  d.tick();
  EXPECT_EQ(d.bufferSize(0), 216u);
  // The size stands in three places, the driver's own record, the table's entry and the buffer's
  // header, and growth must change them together.
  EXPECT_EQ(d.system()->table->buffers[0].size, 216u);
  EXPECT_EQ(static_cast<OutputBuffer *>(d.system()->table->buffers[0].pointer)->size, 216u);
  EXPECT_EQ(d.take().size(), 17u) << "nothing lost on the way";
  put(d, 0, {0x90, 1, 1});
  d.tick();
  EXPECT_EQ(d.bufferSize(0), 216u) << "a small call does not grow it";
}

TEST(Driver, GrowingOnePortKeepsTheOtherPortsBytesAndSizes) {
  // The ports' buffers share one block: growing one replaces the block only
  // after every port's bytes of the call have been taken.
  DriverOptions o;
  o.bufferSize = 8 + 100;
  o.ports = 3;
  Driver d({oneEmptyImage()}, o);
  d.init();
  std::vector<uint8_t> notes;
  // The port that grows is the middle one, so bytes taken before it and after it are both at risk
  // when the block is replaced.
  for (int i = 0; i < 17; ++i) notes.insert(notes.end(), {0x91, 60, 1});  // 51 bytes
  put(d, 1, notes);
  put(d, 0, {0xC0, 4});
  put(d, 2, {0xB2, 7, 99});
  d.tick();
  EXPECT_EQ(d.bufferSize(0), 108u);
  EXPECT_EQ(d.bufferSize(1), 216u);
  EXPECT_EQ(d.bufferSize(2), 108u);
  auto ms = d.take();
  ASSERT_EQ(ms.size(), 19u);
  EXPECT_EQ(hex(ms.front().bytes), "c0 04");
  // Port 0 gave one message, so index 1 is the first of port 1's 17, and port 2's single message
  // comes last: 1 + 17 + 1 = 19.
  EXPECT_EQ(ms[1].port, 1u);
  EXPECT_EQ(hex(ms.back().bytes), "b2 07 63");
  EXPECT_EQ(ms.back().port, 2u);
  for (int p = 0; p < 3; ++p) {
    const SizedRef &ref = d.system()->table->buffers[p];
    EXPECT_EQ(static_cast<OutputBuffer *>(ref.pointer)->size, ref.size) << p;
    EXPECT_EQ(static_cast<OutputBuffer *>(ref.pointer)->used, 0u) << p;
  }
  put(d, 2, {0xB2, 7, 98});  // the new block works for every port
  put(d, 1, notes);
  d.tick();
  ms = d.take();
  ASSERT_EQ(ms.size(), 18u);
  // Port 2 was filled first this time and still comes last, since messages are gathered by port
  // and not by the order of writing.
  EXPECT_EQ(hex(ms.back().bytes), "b2 07 62");
  EXPECT_EQ(d.bufferSize(1), 216u) << "51 bytes are under half of the larger buffer";
}

TEST(Driver, ReportsOverrunLinesAndKeepsOtherLines) {
  Driver d({oneEmptyImage()}, {});
  d.init();
  d.tick();
  kv::consolePrintf("sendChMsg Buffer OverRun\n");
  kv::consolePrintf("playEnv unknown status %02x\n", 0xf4);
  d.tick();
  kv::consolePrintf("paesExcEvent Buffer OverRun\n");
  EXPECT_EQ(d.overruns(), 2u);
  ASSERT_EQ(d.diagnostics().size(), 3u);
  EXPECT_EQ(d.diagnostics()[1].line, "playEnv unknown status f4");
  // A line is stamped with the time of the last tick before it: the first two follow tick one at
  // 1000, the default interval, and the third follows tick two. Overrun lines are counted and also
  // kept among the diagnostics.
  EXPECT_EQ(d.diagnostics()[0].timeUsec, 1000u);
  EXPECT_EQ(d.diagnostics()[2].timeUsec, 2000u);
}

TEST(Driver, OnlyOneAtATime) {
  Driver d({oneEmptyImage()}, {});
  EXPECT_THROW(Driver({oneEmptyImage()}, {}), std::logic_error);
}

// 0 and 17 lie just outside the allowed 1 to 16 ports. An empty list of images is refused, unlike
// a list holding one empty image.
TEST(Driver, RefusesImpossibleSetups) {
  DriverOptions ports0;
  ports0.ports = 0;
  DriverOptions ports17;
  ports17.ports = 17;
  DriverOptions interval0;
  interval0.intervalUsec = 0;
  EXPECT_THROW(Driver({oneEmptyImage()}, ports0), std::invalid_argument);
  EXPECT_THROW(Driver({oneEmptyImage()}, ports17), std::invalid_argument);
  EXPECT_THROW(Driver({oneEmptyImage()}, interval0), std::invalid_argument);
  EXPECT_THROW(Driver({}, {}), std::invalid_argument);
}

TEST(Driver, SetsUpEverySlotAndPort) {
  DriverOptions o;
  o.ports = 3;
  Driver d({oneEmptyImage(), oneEmptyImage(), oneEmptyImage()}, o);
  EXPECT_EQ(d.init(), 0);
  // Each slot counts as two here, so three images give 6.
  EXPECT_EQ(d.system()->table->slotPairCount, 6);
  EXPECT_EQ(d.system()->table->bufferCount, 3);
  for (size_t i = 0; i < 3; ++i) {
    // Channel 0 of each slot starts on port 0 alone (bit 0), even with three ports set up.
    EXPECT_EQ(d.env(i).chPortMask[0], 1u);
    EXPECT_NE(d.env(i).repeatCallback, nullptr);
    // The user value is the slot's index, which tells a shared callback whose repeat it is asked
    // about.
    EXPECT_EQ(d.env(i).repeatUser, i);
  }
}

TEST(Driver, FollowsEndlessRepeatsAGivenNumberOfTimes) {
  Driver d({oneEmptyImage()}, {});
  d.init();
  d.followEndless(2);
  RepeatCallback cb = d.env(0).repeatCallback;
  RepeatInfo endless{0, 0, 1, 5};
  RepeatInfo other{0, 0, 1, 6};
  RepeatInfo counted{0, 3, 1, 5};
  RepeatInfo song{1, 0, 0, 5};
  // Loop 5: followed twice, let go at the third arrival, then counted afresh.
  int answers[] = {cb(&endless, 0), cb(&endless, 0), cb(&other, 0),  cb(&song, 0),
                   cb(&endless, 0), cb(&endless, 0), cb(&counted, 0)};
  int want[] = {1, 1, 1, 1, 0, 1, 1};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(answers[i], want[i]) << "call " << i;
}

TEST(Driver, ASinkGetsEachCallsMessagesAsTheCallReturnsAndNothingIsGathered) {
  DriverOptions o;
  o.ports = 3;
  Driver d({oneEmptyImage()}, o);
  d.init();
  std::vector<MidiMessage> got;
  std::vector<uint64_t> seenAt;  // the driver's time when each message arrived
  d.setSink([&](const MidiMessage &m) {
    got.push_back(m);
    // Read inside the sink, this shows that the time has already moved on when a call's messages
    // are handed over: 1000 during the first tick, not 0.
    seenAt.push_back(d.now());
  });
  // Port 2 is filled before port 0, so the order expected below can only come from the scan over
  // the ports.
  put(d, 2, {0xC2, 7});
  put(d, 0, {0x90, 60, 1, 0x80, 60});
  d.tick();
  put(d, 1, {0xB1, 7, 100});
  d.tick();
  EXPECT_TRUE(d.take().empty()) << "nothing is gathered beside the sink";
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(show(bytesOf(got)), "[90 3c 01] [80 3c 40] [c2 07] [b1 07 64] ")
      << "in port order within a call";
  EXPECT_EQ(got[2].port, 2u);
  EXPECT_EQ(got[3].timeUsec, 2000u);
  EXPECT_EQ(seenAt, (std::vector<uint64_t>{1000, 1000, 1000, 2000})) << "handed on at once";

  // An empty function takes the sink away: the next message goes to take() and got stays at 4.
  d.setSink({});  // gathering again
  put(d, 0, {0xC0, 1});
  d.tick();
  EXPECT_EQ(d.take().size(), 1u);
  EXPECT_EQ(got.size(), 4u);
}

// The highest bit of the mask sets how far the scan runs. 0x0201 has bits 0 and 9, so ports 0 to 9
// are looked at, port 8 among them without a bit of its own, and port 12 is not.
TEST(Driver, ScanOnlyLooksAtTheGivenPortsAfterACall) {
  DriverOptions o;
  o.ports = 16;
  Driver d({oneEmptyImage()}, o);
  d.init();
  struct Case {
    const char *what;
    uint16_t mask;
    int port;
    bool seen;
  } cases[] = {
      {"port 0 alone: port 0", 0x0001, 0, true},
      {"port 0 alone: port 1 unseen", 0x0001, 1, false},
      {"up to port 9: port 9", 0x0201, 9, true},
      {"up to port 9: port 8 too (the scan runs to the highest port)", 0x0201, 8, true},
      {"up to port 9: port 12 unseen", 0x0201, 12, false},
      {"every port: port 15", 0xFFFF, 15, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    d.scanOnly(c.mask);
    put(d, c.port, {0xC0, 3});
    d.tick();
    EXPECT_EQ(d.take().size(), c.seen ? 1u : 0u);
    // What was left unseen stays in its buffer for a scan that looks.
    d.scanOnly(0xFFFF);
    // Collects what the narrow scan left, so each case starts with empty buffers. A message
    // already seen must not come a second time, hence the reversed counts.
    d.tick();
    EXPECT_EQ(d.take().size(), c.seen ? 0u : 1u);
  }
}
