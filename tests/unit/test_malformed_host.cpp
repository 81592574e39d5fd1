// Malformed input to the host tools that every change must keep handling:
// what the file reader, the builder and the renderer say and do with it.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/build.h"
#include "host/render.h"
#include "host/smf.h"

using namespace kelvora::host;

namespace {

SmfEvent event(uint32_t tick, uint8_t status, std::vector<uint8_t> data, uint8_t meta = 0) {
  SmfEvent e;
  e.tick = tick;
  e.status = status;
  e.metaType = meta;
  e.data = std::move(data);
  return e;
}

Smf oneTrack(std::vector<SmfEvent> events) {
  Smf smf;
  smf.format = 0;
  smf.division = 96;
  smf.tracks.push_back({std::move(events)});
  return smf;
}

}  // namespace

TEST(MalformedHost, ExclusiveBodyWithAStatusByteIsDropped) {
  // The player sends a body as stored; a receiver would take 0xBF in it as a
  // control change of its own. The builder leaves such an event out, says so
  // once, and keeps the sound ones.
  struct Case {
    const char *what;
    std::vector<uint8_t> body;
    bool kept;
    std::string note;
  } cases[] = {
      {"plain body", {0x41, 0x10, 0xF7}, true, ""},
      {"body without its closing byte", {0x41, 0x10}, true, ""},
      {"status byte inside",
       {0x41, 0xBF, 0xEF, 0xF7},
       false,
       "f.mid: exclusive event at tick 10 holds the status byte 0xbf: dropped"},
      {"a second 0xF7 before the end",
       {0xF7, 0x01, 0xF7},
       false,
       "f.mid: exclusive event at tick 10 holds the status byte 0xf7: dropped"},
  };
  for (const Case &c : cases) {
    Smf smf =
        oneTrack({event(0, 0x90, {60, 100}), event(10, 0xF0, c.body), event(20, 0x80, {60, 0})});
    BuiltBlock b = buildBlock(smf, {}, "f.mid");
    const auto &ev = b.spec.events;
    bool hasExclusive = std::find(ev.begin(), ev.end(), 0xF0) != ev.end();
    EXPECT_EQ(hasExclusive, c.kept) << c.what;
    if (c.note.empty()) {
      EXPECT_TRUE(b.notes.empty()) << c.what;
    } else {
      EXPECT_EQ(b.notes, std::vector<std::string>{c.note}) << c.what;
    }
    // What is built renders as valid MIDI: no data byte with bit 7 set.
    ImageOptions noSongs;
    noSongs.songChunk = false;
    RenderResult r = renderImage(writeSequenceData({b.spec}, {}, noSongs).bytes, {});
    EXPECT_TRUE(r.failure.empty()) << c.what;
    for (const MidiMessage &m : r.messages) {
      size_t end = m.bytes.size();
      if (m.exclusive() && m.bytes.back() == 0xF7) --end;
      for (size_t i = 1; i < end; ++i) EXPECT_EQ(m.bytes[i] & 0x80, 0) << c.what;
    }
  }
}
