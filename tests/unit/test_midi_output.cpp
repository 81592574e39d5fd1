// Output ports: the port walk, whole-message writes and overruns, the channel
// and exclusive callbacks, the release of used channels and sending to all
// channels.
#include <gtest/gtest.h>

#include "midi/midi.h"
#include "midi/player.h"
#include "support/harness.h"
#include "support/hex.h"

using kelvora::test::blockImage;
using kelvora::test::Harness;
using kelvora::test::hex;
using Bytes = std::vector<uint8_t>;

namespace {

// The tests call the send functions directly on a harness environment and compare the bytes that
// land in the port buffers. The harness data holds just an end event, and no block is played here,
// so the output comes from the test's own calls. A channel message is packed with its status in
// the lowest byte; the channel nibble picks the port mask and the bit set in usedChMask. Callbacks
// record into file-level vectors and answer from file-level variables, which SetUp resets.
// Overruns are counted while sending and become console lines when flushOverruns runs.
const Bytes kEndOnly = {0x00, 0xFF, 0x2F, 0x00};

// One recorded channel callback: msg has the marker bits cleared, raw still has them, and user is
// the environment's chMsgUser.
struct ChCall {
  uint32_t msg, user;
  const SystemTable *ports;
  uint32_t raw;
};
std::vector<ChCall> chCalls;
uint32_t chAnswer;  // 0: drop; 1: pass msg on; anything else: the replacement

uint32_t recordCh(uint32_t msg, uint32_t user, const SystemTable *ports, uint32_t raw) {
  chCalls.push_back({msg, user, ports, raw});
  return chAnswer == 1 ? msg : chAnswer;
}

std::vector<std::pair<Bytes, uint32_t>> excCalls;
uint32_t excAnswer;
// Copies the body, so a test can compare the bytes after the send has returned. Any answer but 0
// lets the message through.
uint32_t recordExc(const uint8_t *body, uint32_t length, uint32_t, uint32_t status) {
  excCalls.push_back({Bytes(body, body + length), status});
  return excAnswer;
}

struct Output : ::testing::Test {
  Harness h{{blockImage(kEndOnly)}, 16, 64};
  void SetUp() override {
    ASSERT_EQ(h.init(), 0);
    // Drops whatever init printed, so that a test sees just its own lines.
    h.clearLines();
    chCalls.clear();
    excCalls.clear();
    chAnswer = 1;
    excAnswer = 1;
  }
  // Which ports received anything (and empties them).
  std::vector<int> portsWritten() {
    // Taking the bytes empties the buffers, so the exclusive check that follows a channel check in
    // the same case starts from empty ports.
    std::vector<int> ports;
    for (int p = 0; p < 16; ++p)
      if (!h.take(p).empty()) ports.push_back(p);
    return ports;
  }
};

}  // namespace

TEST_F(Output, PortWalkVisitsEverySetBitLowToHigh) {
  struct Case {
    uint16_t mask;
    std::vector<int> ports;
  } cases[] = {{0x0012, {1, 4}}, {0x8000, {15}}, {0x0006, {1, 2}}, {0x0000, {}}, {0xFFFF, {}}};
  cases[4].ports = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static const uint8_t body[] = {0x7E, 0xF7};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    // Index 2 matches the channel nibble of status 0x92. Exclusive messages carry no channel and
    // use the single excPortMask instead.
    h.env().chPortMask[2] = c.mask;
    kv::sendChMsg(h.env(), &h.table(), 0x403C92, 3);
    EXPECT_EQ(portsWritten(), c.ports) << "channel mask " << c.mask;
    h.env().excPortMask = c.mask;
    kv::sendExcMsg(h.env(), &h.table(), body, 2);
    EXPECT_EQ(portsWritten(), c.ports) << "exclusive mask " << c.mask;
  }
  EXPECT_TRUE(h.lines().empty());
}

TEST_F(Output, WritesWholeMessagesInWireOrder) {
  kv::sendChMsg(h.env(), &h.table(), 0x643C90, 3);
  kv::sendChMsg(h.env(), &h.table(), 0x3C80, 2);
  kv::sendChMsg(h.env(), &h.table(), 0xE4BC90, 3);  // marker bits in both data bytes
  EXPECT_EQ(hex(h.take()), "90 3c 64 80 3c 90 3c 64");
  // The three messages all use channel 0, so bit 0 alone is set.
  EXPECT_EQ(h.ps().usedChMask, 0x0001);
}

TEST_F(Output, ExactFitIsWrittenOneByteShortIsAnOverrunForThatPortOnly) {
  // Buffers of 64 bytes: data room 56.
  h.buffer(0)->used = 64 - 11;  // size = used + 11: exactly fits a 3-byte message
  kv::sendChMsg(h.env(), &h.table(), 0x643C90, 3);
  EXPECT_EQ(h.buffer(0)->used, 56u);
  EXPECT_TRUE(h.lines().empty());

  h.env().chPortMask[0] = 0x0003;
  // 54 + 3 = 57 exceeds the room of 56. The message is dropped whole, so used stays at 54, while
  // port 1 still gets its copy.
  h.buffer(0)->used = 64 - 10;  // one byte short
  h.buffer(1)->used = 0;
  kv::sendChMsg(h.env(), &h.table(), 0x643C90, 3);
  kv::flushOverruns();  // as the library call around it would
  EXPECT_EQ(h.buffer(0)->used, 54u);
  EXPECT_EQ(hex(h.take(1)), "90 3c 64");
  EXPECT_EQ(h.lines(), std::vector<std::string>{"sendChMsg Buffer OverRun\n"});

  // Exclusive: 0xF0 + body must fit behind the header as well.
  h.clearLines();
  static const uint8_t body[] = {1, 2, 3};
  // 52 used, plus 0xF0 and three body bytes, makes 56. Starting from 53 it would be 57, so the
  // second send leaves used unchanged.
  h.buffer(0)->used = 64 - 12;  // 4 bytes + 8 header: exact
  kv::sendExcMsg(h.env(), &h.table(), body, 3);
  EXPECT_EQ(h.buffer(0)->used, 56u);
  h.buffer(0)->used = 64 - 11;
  kv::sendExcMsg(h.env(), &h.table(), body, 3);
  kv::flushOverruns();
  EXPECT_EQ(h.buffer(0)->used, 53u);
  EXPECT_EQ(h.lines(), std::vector<std::string>{"paesExcEvent Buffer OverRun\n"});
}

TEST_F(Output, OverrunLinesComePortByPortChannelBeforeExclusiveWithTheirCounts) {
  static const uint8_t body[] = {1, 2, 3};
  for (int p : {0, 3, 15}) h.buffer(p)->used = 64 - 8;  // full
  h.env().chPortMask[0] = 0x8009;                       // ports 0, 3 and 15
  h.env().excPortMask = 0x0008;                         // port 3
  kv::sendExcMsg(h.env(), &h.table(), body, 3);
  kv::sendChMsg(h.env(), &h.table(), 0x643C90, 3);
  kv::sendExcMsg(h.env(), &h.table(), body, 3);
  kv::sendChMsg(h.env(), &h.table(), 0x3C80, 2);
  h.env().chPortMask[0] = 0x0008;
  kv::sendChMsg(h.env(), &h.table(), 0x3C80, 2);
  kv::flushOverruns();
  // Ports 0 and 15 each miss two channel messages. Port 3 misses three, plus two exclusive ones,
  // and its channel line comes first although an exclusive send failed first. A count of one is
  // printed without "x 1".
  EXPECT_EQ(h.lines(), (std::vector<std::string>{
                           "sendChMsg Buffer OverRun x 2\n", "sendChMsg Buffer OverRun x 3\n",
                           "paesExcEvent Buffer OverRun x 2\n", "sendChMsg Buffer OverRun x 2\n"}));
  // Counted afresh after the flush.
  h.clearLines();
  kv::sendExcMsg(h.env(), &h.table(), body, 3);
  kv::flushOverruns();
  EXPECT_EQ(h.lines(), std::vector<std::string>{"paesExcEvent Buffer OverRun\n"});
  for (int p : {0, 3, 15}) EXPECT_EQ(h.buffer(p)->used, 56u) << "port " << p;
}

TEST_F(Output, MaskBitsBeyondTheBufferTableAreSkippedSilently) {
  h.table().bufferCount = 2;
  h.env().chPortMask[0] = 0x0004;
  kv::sendChMsg(h.env(), &h.table(), 0x643C90, 3);
  EXPECT_EQ(h.buffer(2)->used, 0u);
  h.table().bufferCount = -1;  // a negative count holds no port at all
  h.env().chPortMask[0] = 0x0001;
  kv::sendChMsg(h.env(), &h.table(), 0x643C90, 3);
  EXPECT_EQ(h.buffer(0)->used, 0u);
  EXPECT_TRUE(h.lines().empty());
  // The channel counts as used even though no port took the message.
  EXPECT_EQ(h.ps().usedChMask, 0x0001);
}

TEST_F(Output, ChannelCallbackSeesClearedAndRawMessageAndMayDropOrRewrite) {
  h.env().chMsgCallback = recordCh;
  h.env().chMsgUser = 42;
  // Channel 8 is marked beforehand, which shows that a dropped message neither adds a bit nor
  // clears one.
  h.ps().usedChMask = 0x0100;

  chAnswer = 0;  // drop
  kv::sendChMsg(h.env(), &h.table(), 0xE4BC90, 3);
  ASSERT_EQ(chCalls.size(), 1u);
  EXPECT_EQ(chCalls[0].msg, 0x643C90u);
  EXPECT_EQ(chCalls[0].raw, 0xE4BC90u);
  EXPECT_EQ(chCalls[0].user, 42u);
  EXPECT_EQ(chCalls[0].ports, &h.table());
  EXPECT_EQ(h.buffer(0)->used, 0u);
  EXPECT_EQ(h.ps().usedChMask, 0x0100);

  // Rewrite to channel 5 with a marker bit left in: written as returned,
  // with the length passed in, to channel 5's ports.
  h.env().chPortMask[5] = 0x0002;
  // The low nibble of the answer decides both ports and used bit: 0x0100 | 0x0020 gives 0x0120,
  // and channel 0 of the message passed in stays unmarked. Length 2 cuts off the 0xC0.
  chAnswer = 0xC03C95;
  kv::sendChMsg(h.env(), &h.table(), 0x3C80, 2);
  EXPECT_EQ(hex(h.take(1)), "95 3c");
  EXPECT_EQ(h.buffer(0)->used, 0u);
  EXPECT_EQ(h.ps().usedChMask, 0x0120);

  chAnswer = 0xC03C95;
  kv::sendChMsg(h.env(), &h.table(), 0x403C90, 3);
  // Marker bits are cleared before the callback and not again after it, so 0xC0 goes out as
  // returned.
  EXPECT_EQ(hex(h.take(1)), "95 3c c0");
}

TEST_F(Output, ChannelMaskZeroOrNoPortListStillRunsTheCallback) {
  h.env().chMsgCallback = recordCh;
  h.env().chPortMask[3] = 0;
  kv::sendChMsg(h.env(), &h.table(), 0x643C93, 3);
  kv::sendChMsg(h.env(), nullptr, 0x643C94, 3);
  ASSERT_EQ(chCalls.size(), 2u);
  EXPECT_EQ(chCalls[1].ports, nullptr);
  // Bits 3 and 4: channel 3 has an empty port mask and channel 4 was sent without a port list, yet
  // both are marked.
  EXPECT_EQ(h.ps().usedChMask, 0x0018);
  EXPECT_EQ(h.buffer(0)->used, 0u);
}

TEST_F(Output, ExclusiveCallbackMayDropAndEmptyBodyWritesF0) {
  h.env().excCallback = recordExc;
  static const uint8_t body[] = {0x41, 0x10, 0xF7};
  excAnswer = 0;
  kv::sendExcMsg(h.env(), &h.table(), body, 3);
  EXPECT_EQ(h.buffer(0)->used, 0u);
  ASSERT_EQ(excCalls.size(), 1u);
  EXPECT_EQ(hex(excCalls[0].first), "41 10 f7");
  EXPECT_EQ(excCalls[0].second, 0xF0u);

  // Unlike a channel answer, a nonzero exclusive answer replaces nothing: the body goes out
  // unchanged. With length 0 just the 0xF0 is written.
  excAnswer = 7;
  kv::sendExcMsg(h.env(), &h.table(), body, 3);
  kv::sendExcMsg(h.env(), &h.table(), body, 0);
  EXPECT_EQ(hex(h.take()), "f0 41 10 f7 f0");
  kv::sendExcMsg(h.env(), nullptr, body, 3);  // locate: callback only
  EXPECT_EQ(excCalls.size(), 4u);
  EXPECT_EQ(h.buffer(0)->used, 0u);
  EXPECT_EQ(h.ps().usedChMask, 0);  // exclusive messages use no channel
}

TEST_F(Output, ReleaseSendsSustainOffThenAllNotesOffPerUsedChannel) {
  // Bits 0 and 9. Each channel gets controller 0x40 with value 0, then 0x7B with value 0, in
  // rising channel order.
  h.ps().usedChMask = 0x0201;
  kv::releaseUsedChannels(h.env(), &h.table());
  EXPECT_EQ(hex(h.take()), "b0 40 00 b0 7b 00 b9 40 00 b9 7b 00");
  EXPECT_EQ(h.ps().usedChMask, 0);

  // A callback that moves channel 0's release to channel 7 gets 7 released too.
  h.env().chMsgCallback = [](uint32_t m, uint32_t, const SystemTable *, uint32_t) -> uint32_t {
    return (m & 0xF) == 0 ? (m & ~0xFu) | 7 : m;
  };
  h.ps().usedChMask = 0x0001;
  // The redirected messages mark channel 7 while the release is running, and the walk reaches it
  // later, giving four messages on 0xB7. Working from a copy of the mask taken at the start would
  // send just the first two.
  kv::releaseUsedChannels(h.env(), &h.table());
  EXPECT_EQ(hex(h.take()), "b7 40 00 b7 7b 00 b7 40 00 b7 7b 00");
  EXPECT_EQ(h.ps().usedChMask, 0);
}

TEST_F(Output, SendToAllChannelsReplacesTheChannelNibble) {
  // The 5 in 0xB5 is overwritten by 0 to 15 in turn. The 16 messages of 3 bytes make 48, which
  // fits the 56 bytes of room.
  kv::sendToAllChannels(h.system(), 0, 0x400AB5, 3);
  Bytes out = h.take();
  ASSERT_EQ(out.size(), 48u);
  for (uint8_t ch = 0; ch < 16; ++ch) {
    EXPECT_EQ(out[3 * ch], 0xB0 | ch);
    EXPECT_EQ(out[3 * ch + 1], 0x0A);
    EXPECT_EQ(out[3 * ch + 2], 0x40);
  }
  EXPECT_EQ(h.ps().usedChMask, 0xFFFF);
}
