// disasm lists the meta events a reader meets most in words, and keeps the
// bytes of the rest (and of a malformed one) as they are.
#include <gtest/gtest.h>

#include "host/formats/disasm.h"

namespace kelvora::test {
namespace {

TEST(DisasmWords, CommonMetaEventsReadAsWords) {
  struct Case {
    uint8_t type;
    std::vector<uint8_t> body;
    const char *line;
  } cases[] = {
      {0x01, {'h', 'i'}, "text 'hi'"},
      {0x03, {'P', 'i', 'a', 'n', 'o'}, "track name 'Piano'"},
      {0x06, {'l', 'o', 'o', 'p', 'S', 't', 'a', 'r', 't'}, "marker 'loopStart'"},
      {0x07, {}, "cue point ''"},
      {0x05, {'l', 0x1B, 0xE9}, "lyric 'l\\x1b\\xe9'"},  // quoted, never raw
      {0x58, {3, 2, 24, 8}, "time signature 3/4"},
      {0x58, {6, 3, 36, 8}, "time signature 6/8"},
      {0x59, {0, 0}, "key signature C major (no sharps or flats)"},
      {0x59, {2, 0}, "key signature D major (2 sharps)"},
      {0x59, {0xFF, 1}, "key signature D minor (1 flat)"},
      {0x59, {0xF9, 0}, "key signature Cb major (7 flats)"},
      {0x59, {7, 1}, "key signature A# minor (7 sharps)"},
      {0x20, {9}, "channel prefix 9"},
      {0x21, {1}, "port 1"},
      {0x00, {0x01, 0x02}, "sequence number 258"},
      {0x51, {0x07, 0xA1, 0x20}, "tempo 500000 (120 bpm)"},
      // Out of range or of the wrong length: the bytes as they stand.
      {0x59, {8, 0}, "meta 59 08 00"},
      {0x59, {0, 2}, "meta 59 00 02"},
      {0x58, {4, 2}, "meta 58 04 02"},
      {0x7F, {0x43, 0x10}, "meta 7f 43 10"},
  };
  for (const Case &c : cases) {
    host::StreamEvent e;
    e.type = host::StreamEvent::Meta;
    e.metaType = c.type;
    e.body = c.body;
    EXPECT_EQ(host::describeEvent(e), c.line);
  }
}

}  // namespace
}  // namespace kelvora::test
