// Malformed input to the host tools that every change must keep handling:
// what the file reader, the builder and the renderer say and do with it.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/builder/build.h"
#include "host/formats/disasm.h"
#include "host/formats/inspect.h"
#include "host/formats/smf.h"
#include "host/render/render.h"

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
      {"body without its closing byte",
       {0x41, 0x10},
       true,
       "f.mid: exclusive message at tick 10 (track 0) has no closing 0xF7: added"},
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
    SCOPED_TRACE(c.what);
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

TEST(MalformedHost, InspectOfAnEmptyOrTinyFile) {
  // `kelvora info` on a file of 0 to 11 bytes: not loaded, one line that
  // says the version chunk is not there, and no table read.
  for (size_t n : {0u, 1u, 7u, 11u}) {
    std::vector<uint8_t> image(n, 0);
    SequenceInfo info = inspectSequenceData(image);
    EXPECT_FALSE(info.loaded) << n;
    EXPECT_TRUE(info.blocks.empty()) << n;
    ASSERT_FALSE(info.trace.empty()) << n;
    EXPECT_EQ(info.trace.back(), n < 8 ? "seqLoad Vers chunk outside data\n" : "[????] [????]\n")
        << n;
  }
}

TEST(MalformedHost, InspectOfASongThatStartsOutside) {
  // A song table entry that points past the image, or so far that its sum
  // with the chunk's offset wraps round 32 bits: shown at the image's end,
  // where decoding reports the missing command.
  for (uint32_t rel : {0x00010000u, 0xFFFFFF00u}) {
    DataImage image = writeSequenceData({{96, {0x00, 0xFF, 0x2F, 0x00}, {}, {}, {}, {}}},
                                        {{{0xA0, 0x7F, 0x7F}, true}});
    for (int i = 0; i < 4; ++i)
      image.bytes[image.songOffset + 16 + static_cast<size_t>(i)] =
          static_cast<uint8_t>(rel >> (8 * i));
    SequenceInfo info = inspectSequenceData(image.bytes);
    ASSERT_TRUE(info.loaded);
    ASSERT_EQ(info.songs.size(), 1u);
    EXPECT_EQ(info.songs[0].offset, image.bytes.size()) << std::hex << rel;
    DecodedSong d = decodeSong(image.bytes, info.songs[0].offset);
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_FALSE(d.commands[0].error.empty());
    EXPECT_FALSE(d.ended);
  }
}
