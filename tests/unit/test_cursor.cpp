// The readers' cursor at its edges: a number exactly as long as allowed and
// one byte longer, a read at the end, a tag that would pass the end, ids
// that are not text, and offsets counted in the file a reader sits in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/formats/cursor.h"

namespace kelvora::host {
namespace {

std::string refusal(const std::function<void()> &read) {
  try {
    read();
  } catch (const InputError &e) {
    return e.what();
  }
  return "(read)";
}

TEST(Cursor, NumbersEndsTagsAndOffsets) {
  const std::string name = "f.mid";
  std::vector<uint8_t> b{0x81, 0x80, 0x00, 0xFF, 0xFF, 0x7F, 'M', 'T', 'r', 'k', 0x01, 0x1B};
  Cursor c(b, name, 100);
  EXPECT_EQ(c.varLen(3, "a delta time"), 0x4000u);
  EXPECT_EQ(c.pos, 3u);
  EXPECT_EQ(c.varLen(3, "a delta time"), 0x1FFFFFu);  // three bytes, the most allowed
  c.pos = 3;
  EXPECT_EQ(refusal([&] { c.varLen(2, "a delta time"); }),
            "f.mid: byte offset 103: a delta time longer than 2 bytes");
  EXPECT_TRUE(c.tag(6, "MTrk"));
  EXPECT_FALSE(c.tag(9, "k\x01\x1b?"));  // would pass the end
  EXPECT_FALSE(c.tag(20, "MTrk"));
  EXPECT_EQ(c.id(8), "rk\\x01\\x1b");
  EXPECT_EQ(c.be32(6), 0x4D54726Bu);
  EXPECT_EQ(c.le16(10), 0x1B01u);

  c.pos = 10;
  c.end = 11;  // a range inside the bytes: nothing past it is read
  c.place = "track 2";
  c.runsOut = [](const char *what) { return std::string("ends before ") + what; };
  EXPECT_EQ(c.u8("a status"), 0x01);
  EXPECT_EQ(refusal([&] { c.u8("a status"); }),
            "f.mid: track 2, byte offset 111: ends before a status");
  EXPECT_EQ(c.left(), 0u);
}

}  // namespace
}  // namespace kelvora::host
