// The block encoder: the exact stream for small files, loop points, the
// compression table, and real music decoded back against python3-mido.
#include <gtest/gtest.h>

#include "host/builder/build.h"
#include "host/formats/disasm.h"
#include "host/formats/inspect.h"
#include "unit/test_build_support.h"

namespace kelvora::test {
namespace {

using host::BuildOptions;
using host::Smf;

// Calls buildBlock with the name "t.mid", which its notes start with, and returns the event bytes
// alone. The notes are lost here, so a test that checks them calls buildBlock itself.
std::vector<uint8_t> streamOf(const Smf &smf, BuildOptions o = {}) {
  return host::buildBlock(smf, o, "t.mid").spec.events;
}

// The block as disasm lists it, without its heading line.
std::string listing(const host::BlockSpec &spec) {
  // The block goes through a written image because disasmBlock works on image bytes and on the
  // block info that inspectSequenceData finds in them. The listing therefore exercises the writer
  // and the reader along with the builder.
  auto image = host::writeSequenceData({spec}, {}, {.songChunk = false}).bytes;
  auto info = host::inspectSequenceData(image);
  std::string text = host::disasmBlock(image, info.blocks.at(0));
  // Cuts the heading up to and including the first newline. If there were no newline, find would
  // give npos, npos + 1 would wrap to 0, and the whole text would come back.
  return text.substr(text.find('\n') + 1);
}

// Microseconds per quarter note, high byte first: 0x07A120 is 500000, and 60000000 / 500000 is 120
// bpm.
const std::vector<uint8_t> kTempo120 = {0x07, 0xA1, 0x20};

// The rule behind these bytes: when the next event is on the same tick, bit 7 of the last data
// byte is set and no delta is written; otherwise a delta follows the event. The text event leaves
// no bytes at all.
TEST(BuildStream, MostCompactEncoding) {
  // The note off at tick 96 must lose its velocity of 64, while the note on of velocity 0 must not
  // turn into a note off. The three program changes in a row set running status against the
  // marker.
  Smf smf = smfOf({{meta(0, host::kMetaTempo, kTempo120), text(0, 0x01, "hello"),
                    ch(0, 0x90, {60, 100}), ch(0, 0x90, {64, 100}), ch(96, 0x80, {60, 64}),
                    ch(96, 0x90, {64, 0}), ch(96, 0xC1, {5}), ch(96, 0xC1, {6}), ch(96, 0xC1, {7}),
                    ch(120, 0xB1, {7, 90}), meta(300, host::kMetaEndOfTrack, {})}});
  // Velocity 100 is 0x64, or 0xE4 with the marker, and key 60 is 0x3C, or 0xBC. The second program
  // change cannot use running status: its one data byte with the marker is 0x86, which would read
  // as a status. The third has a delta of 120 - 96 = 24, so it needs no marker and drops the
  // status. The last delta, 300 - 120 = 180, is 1 * 128 + 52, stored as 0x81 0x34.
  std::vector<uint8_t> expected = {
      0x00,                                      // first delta
      0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00,  // tempo kept; a meta event cannot carry the marker
      0x90, 0x3C, 0xE4,                          // note on, marker: the next is at the same tick
      0x40, 0x64, 0x60,                          // running status, delta 96
      0x80, 0xBC,                                // note off without velocity, marker on the key
      0x90, 0x40, 0x80,                          // note on velocity 0 stays one, marker
      0xC1, 0x85,                                // program change, marker
      0xC1, 0x86,                                // a status written so the marker fits
      0x07, 0x18,                                // running status and a stored delta of 24
      0xB1, 0x07, 0x5A, 0x81, 0x34,              // delta 180 to the end of track
      0xFF, 0x2F, 0x00};
  EXPECT_EQ(hexBytes(streamOf(smf)), hexBytes(expected));
}

TEST(BuildStream, MetaEscapesAndExclusiveLayout) {
  // The exclusive message begun at tick 10 does not end in 0xF7, so the 0xF7 event at tick 20
  // continues it. The 0xF7 event at tick 30 comes with no message open, which makes it an escape.
  // The joined message keeps tick 10, so the delta after it is 0x14, the 20 ticks to the note at
  // 30.
  Smf smf = smfOf(
      {{text(0, 0x03, "name"), sysex(0, 0xF0, {0x7E, 0x7F, 0xF7}), sysex(10, 0xF0, {0x43, 0x10}),
        sysex(20, 0xF7, {0x4C, 0xF7}), sysex(30, 0xF7, {0xF8}), ch(30, 0x90, {60, 1})}});
  // By default: other meta and escapes are dropped, exclusive events keep the
  // byte between 0xF0 and the length, and a split one is joined whole.
  EXPECT_EQ(hexBytes(streamOf(smf)),
            "00 f0 00 03 7e 7f f7 0a f0 00 04 43 10 4c f7 14 90 3c 81 ff 2f 00");
  BuildOptions keep;
  // This option brings back both the track name and the escape. Neither can carry the marker, so
  // each is followed by a stored delta of 00 although the next event is on the same tick.
  keep.keepMeta = true;
  EXPECT_EQ(
      hexBytes(streamOf(smf, keep)),
      "00 ff 03 04 6e 61 6d 65 00 f0 00 03 7e 7f f7 0a f0 00 04 43 10 4c f7 14 f7 01 f8 00 90 3c "
      "81 ff 2f 00");
}

TEST(BuildStream, UnclosedExclusiveGetsItsEnd) {
  // Neither piece ends in 0xF7, so the builder appends it and counts it: 43 10 4c f7 gives the
  // length 04. The message sits at tick 0, where its first piece was, which is why the delta to
  // the note is 0a and why the note text names tick 0 and not 5.
  auto b = host::buildBlock(
      smfOf({{sysex(0, 0xF0, {0x43, 0x10}), sysex(5, 0xF7, {0x4C}), ch(10, 0x90, {60, 1})}}), {},
      "t.mid");
  EXPECT_EQ(hexBytes(b.spec.events), "00 f0 00 04 43 10 4c f7 0a 90 3c 81 ff 2f 00");
  EXPECT_EQ(b.notes,
            (std::vector<std::string>{
                "t.mid: exclusive message at tick 0 (track 0) has no closing 0xF7: added"}));
}

TEST(BuildStream, TracksMergeAndEndOfTrackComesLastAtTheLatestTick) {
  // The three tracks end at ticks 0, 500 and 100. An end of track written where the first track
  // stops would cut off the others, so the block gets a single one at 500. On tick 48 the two note
  // offs come out in track order.
  Smf smf = smfOf(
      {{meta(0, host::kMetaTempo, kTempo120), meta(0, host::kMetaEndOfTrack, {})},
       {ch(0, 0x90, {60, 100}), ch(48, 0x80, {60, 0}), meta(500, host::kMetaEndOfTrack, {})},
       {ch(24, 0x91, {62, 100}), ch(48, 0x81, {62, 0}), meta(100, host::kMetaEndOfTrack, {})}});
  EXPECT_EQ(listing(host::buildBlock(smf, {}, "t.mid").spec),
            "         0  tempo 500000 (120 bpm)\n"
            "         0  ch 0 note-on 60 100\n"
            "        24  ch 1 note-on 62 100\n"
            "        48  ch 0 note-off 60\n"
            "        48  ch 1 note-off 62\n"
            "       500  end-of-track\n");
}

TEST(BuildStream, TempoWithBadLengthIsDroppedWithANote) {
  // A tempo value is three bytes. With two there is no valid tempo to write, so the event goes and
  // the stream opens directly with the note on, which shows that no stray delta is left behind.
  Smf smf = smfOf({{meta(0, host::kMetaTempo, {0x07, 0xA1}), ch(0, 0x90, {60, 100})}});
  auto b = host::buildBlock(smf, {}, "t.mid");
  EXPECT_EQ(hexBytes(b.spec.events), "00 90 3c e4 ff 2f 00");
  // Fatal on a mismatch, because the next check indexes notes[0].
  ASSERT_EQ(b.notes.size(), 1u);
  EXPECT_EQ(b.notes[0], "t.mid: tempo event at tick 0 has 2 data bytes, not 3: dropped");
}

TEST(BuildLoops, MarkersBecomeLoopControllersAroundTheirTick) {
  // Channel 0 plays; the loop controllers go to the first unused channel.
  // At the loop start the note that ends there stays outside the loop; at the
  // loop end the ending note comes first and the note that begins there
  // comes after the loop end, so nothing hangs.
  Smf smf = smfOf(
      {{ch(0, 0x90, {60, 100}), text(96, host::kMetaMarker, "loopStart"), ch(96, 0x90, {62, 100}),
        ch(96, 0x80, {60, 0}), ch(384, 0x90, {64, 100}), text(384, host::kMetaMarker, "loopEnd"),
        ch(384, 0x80, {62, 0}), ch(480, 0x80, {64, 0})}});
  BuildOptions o;
  // The count ends up as the value of controller 38 in the loop end: 3 means three jumps back
  // after the first pass.
  o.loopCount = 3;
  auto b = host::buildBlock(smf, o, "t.mid");
  EXPECT_TRUE(b.notes.empty());
  // The source order at tick 96 is loop start, note on, note off, and the listing shows it
  // rearranged to note off, loop start, note on. At tick 384 the order is note off, loop end, note
  // on. Channel 1 carries the controllers since the music uses channel 0 alone.
  EXPECT_EQ(listing(b.spec),
            "         0  ch 0 note-on 60 100\n"
            "        96  ch 0 note-off 60\n"
            "        96  ch 1 control 99 0\n"
            "        96  ch 1 control 6 0  ; loop 0 start\n"
            "        96  ch 0 note-on 62 100\n"
            "       384  ch 0 note-off 62\n"
            "       384  ch 1 control 99 1\n"
            "       384  ch 1 control 6 0\n"
            "       384  ch 1 control 38 3  ; loop 0 end, 3 repeats\n"
            "       384  ch 0 note-on 64 100\n"
            "       480  ch 0 note-off 64\n"
            "       480  end-of-track\n");
  // The loop start and end controllers carry no zero-delta marker, so the
  // stream reads the same after the jump.
  auto image = host::writeSequenceData({b.spec}, {}, {.songChunk = false}).bytes;
  // A loop point refers to its event by index into d.events, so the events must be kept by this
  // decode for the marker checks below.
  auto d = host::decodeBlock(image, host::inspectSequenceData(image).blocks[0]);
  ASSERT_EQ(d.loops.size(), 2u);
  EXPECT_FALSE(d.events[d.loops[0].event].marker);
  EXPECT_FALSE(d.events[d.loops[1].event].marker);
  // The streamed message is evaluated when the check fails and not otherwise, so warnings[0] is
  // not read from an empty vector.
  EXPECT_TRUE(d.warnings.empty()) << d.warnings[0];
}

// An id is the number of loops already open when the loop starts. The start at 20 lies inside the
// loop from 10 and gets 1; the start at 50 comes after both have closed, so id 0 is used again. An
// end closes the innermost open loop, hence id 1 at 30 before id 0 at 40.
TEST(BuildLoops, NestedAndSequentialLoopsTakeTheirDepthAsId) {
  Smf smf =
      smfOf({{ch(0, 0x90, {60, 100}), text(10, host::kMetaMarker, "loopStart"),
              text(20, host::kMetaMarker, "loopStart"), text(30, host::kMetaMarker, "loopEnd"),
              text(40, host::kMetaMarker, "loopEnd"), text(50, host::kMetaMarker, "loopStart"),
              text(60, host::kMetaMarker, "loopEnd"), ch(70, 0x80, {60, 0})}});
  auto image =
      host::writeSequenceData({host::buildBlock(smf, {}, "t.mid").spec}, {}, {.songChunk = false})
          .bytes;
  auto d = host::decodeBlock(image, host::inspectSequenceData(image).blocks[0]);
  std::vector<std::string> got;
  for (const auto &p : d.loops)
    got.push_back((p.start ? "start " : "end ") + std::to_string(p.id) + "@" +
                  std::to_string(p.tick));
  EXPECT_EQ(got, (std::vector<std::string>{"start 0@10", "start 1@20", "end 1@30", "end 0@40",
                                           "start 0@50", "end 0@60"}));
}

TEST(BuildLoops, Controller111AndTheDefectsThatAreNoted) {
  struct Case {
    const char *what;
    Smf smf;
    // Each string also ends in " chN", the channel that carries the loop controllers.
    std::vector<std::string> loops;  // "start ID@TICK" / "end ID@TICK xCOUNT"
    std::vector<std::string> notes;
  };
  // In the first case channel 0 is free, yet the loop must stay on channel 3, where controller 111
  // was. Its missing end is put at the end of track, tick 192, with count 0, which means endless.
  // In the other two cases the dropped markers must leave no loop point in the stream, only a
  // note.
  const Case cases[] = {
      {"controller 111 on its own channel, closed at the end of track",
       smfOf({{ch(0, 0x93, {60, 100}), ch(48, 0xB3, {111, 0}), ch(96, 0x83, {60, 0}),
               meta(192, host::kMetaEndOfTrack, {})}}),
       {"start 0@48 ch3", "end 0@192 x0 ch3"},
       {"t.mid: loop start at tick 48 never closed: it loops at the end, tick 192"}},
      {"a loop end with no start",
       smfOf({{ch(0, 0x90, {60, 100}), text(48, host::kMetaMarker, "loopEnd"),
               ch(96, 0x80, {60, 0})}}),
       {},
       {"t.mid: loop end at tick 48 has no loop start: dropped"}},
      {"a loop of no length",
       smfOf({{ch(0, 0x90, {60, 100}), text(48, host::kMetaMarker, "loopStart"),
               text(48, host::kMetaMarker, "loopEnd"), ch(96, 0x80, {60, 0})}}),
       {},
       {"t.mid: loop at tick 48 has no length: dropped"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto b = host::buildBlock(c.smf, {}, "t.mid");
    EXPECT_EQ(b.notes, c.notes) << c.what;
    auto image = host::writeSequenceData({b.spec}, {}, {.songChunk = false}).bytes;
    auto d = host::decodeBlock(image, host::inspectSequenceData(image).blocks[0]);
    // The channel is the low four bits of the status of the event that the loop point refers to.
    // The count is added for ends alone, since a start has none.
    std::vector<std::string> got;
    for (const auto &p : d.loops)
      got.push_back((p.start ? "start " : "end ") + std::to_string(p.id) + "@" +
                    std::to_string(p.tick) + (p.start ? "" : " x" + std::to_string(p.count)) +
                    " ch" + std::to_string(d.events[p.event].status & 0x0F));
    EXPECT_EQ(got, c.loops) << c.what;
    // A loop closed at the last tick must still leave the end of track behind it, or decoding
    // would not reach an end.
    EXPECT_TRUE(d.ended) << c.what;
  }
}

TEST(BuildLoops, OwnDataEntryControllersGetTheNeutralSelectAfterLoopPoints) {
  // Controllers 6 and 38 of the music (data entry) would read as loop starts
  // or ends while controller 99 is left at 0 or 1; a 99 of 127 follows every
  // loop point in such a block, and the file's 6 becomes no loop.
  Smf smf =
      smfOf({{ch(0, 0x90, {60, 100}), text(10, host::kMetaMarker, "loopStart"),
              ch(20, 0xB0, {6, 2}), ch(25, 0xB0, {38, 0}), text(30, host::kMetaMarker, "loopEnd"),
              ch(40, 0xB0, {38, 0}), ch(50, 0x80, {60, 0})}});
  auto image =
      host::writeSequenceData({host::buildBlock(smf, {}, "t.mid").spec}, {}, {.songChunk = false})
          .bytes;
  auto d = host::decodeBlock(image, host::inspectSequenceData(image).blocks[0]);
  // Exactly the two points of the markers: a third would mean that a controller of the music was
  // taken for a loop point.
  ASSERT_EQ(d.loops.size(), 2u);
  EXPECT_TRUE(d.loops[0].start);
  EXPECT_FALSE(d.loops[1].start);
  std::string text = host::disasmBlock(image, host::inspectSequenceData(image).blocks[0]);
  // The searched text spans two lines, so it checks that the 127 follows directly, before the
  // music can send its own data entry.
  EXPECT_NE(
      text.find("        10  ch 1 control 6 0  ; loop 0 start\n        10  ch 1 control 99 127\n"),
      std::string::npos)
      << text;
  // At a loop end the 127 has to wait for controller 38, which carries the count. Sent between 6
  // and 38, it would break the loop end apart.
  EXPECT_NE(text.find("        30  ch 1 control 38 0  ; loop 0 end, endless\n        30  ch 1 "
                      "control 99 127\n"),
            std::string::npos)
      << text;
}

TEST(BuildCompress, TableForFrequentNoteOnsWithQuantisedVelocity) {
  // Keys 60 to 63 take turns, so each of the four note-ons occurs 16 times at the same velocity,
  // often enough to earn a table entry.
  std::vector<host::SmfEvent> track;
  for (uint32_t i = 0; i < 64; ++i) {
    track.push_back(ch(i * 10, 0x90, {static_cast<uint8_t>(60 + i % 4), 100}));
    track.push_back(ch(i * 10 + 5, 0x80, {static_cast<uint8_t>(60 + i % 4), 0}));
  }
  track.push_back(ch(700, 0x91, {30, 1}));  // once only: no entry
  Smf smf = smfOf({track});
  BuildOptions o;
  o.compress = true;
  auto plain = host::buildBlock(smf, {}, "t.mid");
  auto b = host::buildBlock(smf, o, "t.mid");
  ASSERT_TRUE(b.compressed);
  // The table costs two bytes an entry, a status and a key. Adding that cost keeps the test from
  // accepting a shorter stream that the table makes larger as a whole.
  EXPECT_LT(b.spec.events.size() + 2 * b.spec.table.size(), plain.spec.events.size());
  auto image = host::writeSequenceData({b.spec}, {}, {.songChunk = false}).bytes;
  auto info = host::inspectSequenceData(image);
  ASSERT_EQ(info.blocks[0].comprTable.size(), b.spec.table.size());
  auto d = host::decodeBlock(image, info.blocks[0]);
  // The same notes come out, their velocity 100 as 103, the nearest step.
  auto original = host::mergeTracks(smf);
  // Both lists use -1 where an event has no second data byte in the stream. Note offs are such
  // events, because their velocity is not stored.
  std::vector<std::string> want, got;
  // Velocities through the table come out as 7, 15, 23 and so on up to 127. For 100 the neighbours
  // are 95 and 103, and 103 is nearer. The note on channel 1 has no entry and keeps its exact
  // velocity of 1.
  for (const auto &e : original)
    want.push_back(std::to_string(e.tick) + " " + std::to_string(e.status) + " " +
                   std::to_string(e.data[0]) + " " +
                   std::to_string(e.status == 0x90   ? 103
                                  : e.status == 0x91 ? 1
                                                     : -1));
  for (const auto &e : d.events)
    if (e.type == host::StreamEvent::Channel)
      got.push_back(std::to_string(e.tick) + " " + std::to_string(e.status) + " " +
                    std::to_string(e.data1) + " " + std::to_string(e.length == 3 ? e.data2 : -1));
  EXPECT_EQ(got, want);
  // Without this the comparison above could pass on a stream that has a table but does not use it
  // for the first note.
  EXPECT_TRUE(d.events[0].compressed);
}

TEST(BuildCompress, NoTableWhenItDoesNotPayOrTheFileHasKeyPressure) {
  BuildOptions o;
  o.compress = true;
  // One note on gives a table nothing to save: an entry costs two bytes and would be used once.
  auto once =
      host::buildBlock(smfOf({{ch(0, 0x90, {60, 100}), ch(10, 0x80, {60, 0})}}), o, "t.mid");
  EXPECT_FALSE(once.compressed);
  EXPECT_TRUE(once.spec.table.empty());
  EXPECT_EQ(once.notes, (std::vector<std::string>{
                            "t.mid: no compression table: it would not make the block smaller"}));
  std::vector<host::SmfEvent> track;
  // Forty equal note-ons are more per key than in the test above, where a table pays. The refusal
  // can therefore come only from the key-pressure event added after them.
  for (uint32_t i = 0; i < 40; ++i) track.push_back(ch(i * 10, 0x90, {60, 100}));
  track.push_back(ch(500, 0xA0, {60, 20}));
  auto pressure = host::buildBlock(smfOf({track}), o, "t.mid");
  EXPECT_FALSE(pressure.compressed);
  EXPECT_EQ(pressure.notes,
            (std::vector<std::string>{"t.mid: no compression table: the file has key-pressure "
                                      "events, which a table would take over"}));
}

// What info warns about, on blocks made by hand: loops that would sound wrong.
TEST(InfoWarnings, LoopsThatSoundWrong) {
  struct Case {
    const char *what;
    std::vector<uint8_t> events;
    std::vector<std::string> warnings;
  };
  // The clean loop in pieces: 00 first delta; B0 63 80 controller 99 at 0 with the marker; 06 00
  // 00 loop id 0 and a stored delta of 0; 90 3C 64 60 note on, then 96 ticks; 80 BC note off; B0
  // 63 81 and 06 80 the loop end; 26 00 00 count 0 and a stored delta. The other cases change one
  // thing each, such as leaving out the note off, or writing 06 80 at the start so that it has the
  // marker and the end has not.
  const Case cases[] = {
      {"clean loop",
       {0x00, 0xB0, 0x63, 0x80, 0x06, 0x00, 0x00, 0x90, 0x3C, 0x64, 0x60, 0x80,
        0xBC, 0xB0, 0x63, 0x81, 0x06, 0x80, 0x26, 0x00, 0x00, 0xFF, 0x2F, 0x00},
       {}},
      {"a note sounding at the loop end",
       {0x00, 0xB0, 0x63, 0x80, 0x06, 0x00, 0x00, 0x90, 0x3C, 0x64, 0x60,
        0xB0, 0x63, 0x81, 0x06, 0x80, 0x26, 0x00, 0x00, 0xFF, 0x2F, 0x00},
       {"note 60 on channel 0 (from tick 0) still sounds when loop 0 jumps back at tick 96: it "
        "would hang or be "
        "cut"}},
      {"four notes sounding at the loop end: one line, three named",
       {0x00, 0xB0, 0x63, 0x80, 0x06, 0x00, 0x00, 0x90, 0x3C, 0x64, 0x00,
        0x3E, 0x64, 0x00, 0x40, 0x64, 0x00, 0x43, 0x64, 0x60, 0xB0, 0x63,
        0x81, 0x06, 0x80, 0x26, 0x00, 0x00, 0xFF, 0x2F, 0x00},
       {"4 notes still sound when loop 0 jumps back at tick 96: they would hang or be cut: note 60 "
        "on channel 0 (from tick 0), note 62 on channel 0 (from tick 0), note 64 on channel 0 "
        "(from tick 0), and 1 more"}},
      {"a loop end with no start",
       {0x00, 0xB0, 0x63, 0x81, 0x06, 0x82, 0x26, 0x00, 0x00, 0xFF, 0x2F, 0x00},
       {"loop end of id 2 at tick 0 has no loop start"}},
      {"a loop start never closed",
       {0x00, 0xB0, 0x63, 0x80, 0x06, 0x05, 0x10, 0xFF, 0x2F, 0x00},
       {"loop start of id 5 at tick 0 is never closed"}},
      {"start and end differ in the marker",
       {0x00, 0xB0, 0x63, 0x80, 0x06, 0x80, 0x90, 0x3C, 0x64, 0x60, 0x80, 0xBC,
        0xB0, 0x63, 0x81, 0x06, 0x80, 0x26, 0x00, 0x00, 0xFF, 0x2F, 0x00},
       {"loop 0: its start and end differ in the zero-delta marker, so the stream is misread after "
        "the jump at "
        "tick 96"}},
      {"an endless loop of no length",
       {0x00, 0xB0, 0x63, 0x80, 0x06, 0x00, 0x00, 0xB0, 0x63, 0x81, 0x06, 0x80, 0x26, 0x00, 0x00,
        0xFF, 0x2F, 0x00},
       {"endless loop 0 at tick 0 has no length: play would never get past it"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The events go straight into the spec and not through buildBlock, which would rearrange or
    // drop the very faults these cases need.
    host::BlockSpec spec;
    spec.events = c.events;
    auto image = host::writeSequenceData({spec}, {}, {.songChunk = false}).bytes;
    auto d = host::decodeBlock(image, host::inspectSequenceData(image).blocks[0]);
    EXPECT_TRUE(d.ended) << c.what << ": " << d.error;
    EXPECT_EQ(d.warnings, c.warnings) << c.what;
    // Checked without keeping the events, the same is found.
    auto lean = host::decodeBlock(image, host::inspectSequenceData(image).blocks[0], false);
    EXPECT_EQ(lean.warnings, c.warnings) << c.what;
    // The count must be kept apart from the event list, since the lean decode leaves that list
    // empty.
    EXPECT_EQ(lean.eventCount, d.events.size()) << c.what;
    EXPECT_TRUE(lean.events.empty()) << c.what;
    EXPECT_EQ(lean.loops.size(), d.loops.size()) << c.what;
  }
}

TEST(InfoWarnings, DecodingStopsAtTheEndOfTheData) {
  host::BlockSpec spec;
  // The first event is complete. The exclusive message then announces 127 bytes of body with none
  // behind it, so it must be refused by its length before the body is read.
  spec.events = {0x00, 0x90, 0x3C, 0x64, 0x00, 0xF0, 0x00, 0x7F};  // length 127, no body, no end
  auto image = host::writeSequenceData({spec}, {}, {.songChunk = false}).bytes;
  auto d = host::decodeBlock(image, host::inspectSequenceData(image).blocks[0]);
  EXPECT_FALSE(d.ended);
  // rfind with position 0 tests for a prefix, so what the error says after these words is left
  // open.
  EXPECT_EQ(d.error.rfind("stream runs past the end of the data", 0), 0u) << d.error;
  // The note on before the fault is kept; the cut-off exclusive message is not added.
  EXPECT_EQ(d.events.size(), 1u);
}

// Random streams decode to an end, an error or the end of the data, without
// reading outside the image.
TEST(InfoWarnings, RandomStreamsDecodeWithinTheImage) {
  // A fixed seed gives the same streams on every run, so the round number in a failure is enough
  // to reproduce it.
  uint32_t seed = 777;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 2000; ++round) {
    host::BlockSpec spec;
    size_t n = 1 + next() % 64;
    // The byte comes from bits 16 to 23, because the low bits of this kind of generator repeat
    // after a short period.
    for (size_t i = 0; i < n; ++i) spec.events.push_back(static_cast<uint8_t>(next() >> 16));
    // Every second round has a table, so that random bytes also run through the decoding of
    // compressed notes.
    if (round % 2 == 0) spec.table = {{0x90, 60}, {0xB0, 6}};
    auto image = host::writeSequenceData({spec}, {}, {.songChunk = false}).bytes;
    auto info = host::inspectSequenceData(image);
    auto d = host::decodeBlock(image, info.blocks[0]);
    // Decoding may not stop silently: it either reaches an end of track or says why it did not.
    EXPECT_TRUE(d.ended || !d.error.empty()) << round;
    for (const auto &e : d.events) EXPECT_LT(e.offset, image.size());
  }
}

// Real music: every corpus file builds, and the channel events of its block,
// decoded as disasm decodes them, equal mido's merged events of the original
// (absolute tick, channel, type, data; the velocity of note off excepted).
TEST(BuildOracle, CorpusBlocksDecodeToMidoEvents) {
  std::vector<std::string> files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "openttd-openmsx corpus not installed";
  if (!midoAvailable()) GTEST_SKIP() << "python3-mido not available under /usr/bin/python3";
  auto oracle = midoDump(files);
  host::BuildResult built = host::buildSequenceFiles(files, "", {});
  auto info = host::inspectSequenceData(built.image.bytes);
  ASSERT_TRUE(info.loaded);
  // Blocks come in the order of the input files, which is what lets the loop pair blocks[f] with
  // files[f].
  ASSERT_EQ(info.blocks.size(), files.size());
  for (size_t f = 0; f < files.size(); ++f) {
    std::vector<std::string> want;
    for (const std::string &line : oracle[files[f]]) {
      if (line.find(" ch ") == std::string::npos) continue;
      std::string l = line;
      // The character after " ch " is the high digit of the status, and 8 means note off. Cutting
      // three characters removes a space and two hex digits: "48 ch 80 3c 40" becomes "48 ch 80
      // 3c".
      if (l.substr(l.find(" ch ") + 4, 1) == "8")
        l = l.substr(0, l.size() - 3);  // note off: no velocity
      want.push_back(l);
    }
    host::DecodedBlock d = host::decodeBlock(built.image.bytes, info.blocks[f]);
    ASSERT_TRUE(d.ended) << files[f] << ": " << d.error;
    std::vector<std::string> got;
    for (const auto &e : d.events) {
      if (e.type != host::StreamEvent::Channel) continue;
      std::vector<uint8_t> bytes{e.status, e.data1};
      // The length counts the status byte, so 3 means two data bytes. A note off has length 2
      // here, which matches the shortened line above.
      if (e.length == 3) bytes.push_back(e.data2);
      got.push_back(std::to_string(e.tick) + " ch " + hexBytes(bytes));
    }
    ASSERT_EQ(got.size(), want.size()) << files[f];
    // Fatal on the first difference, since one misread delta would shift every later tick and
    // flood the output.
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << files[f] << " event " << i;
    EXPECT_TRUE(d.warnings.empty()) << files[f];
  }
}

}  // namespace
}  // namespace kelvora::test
