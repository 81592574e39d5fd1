// The readers of other formats (SMF format 2, RIFF MIDI, MUS, XMI), with
// WildMidi as the MUS and XMI oracle, their refusals, and the builder's
// stages they feed. test_formats_cli.cpp goes through the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "host/builder/build.h"
#include "host/formats/disasm.h"
#include "host/formats/input.h"
#include "host/formats/inspect.h"
#include "tests/support/format_writers.h"
#include "unit/test_build_support.h"

#ifdef KELVORA_HAVE_WILDMIDI
#include <wildmidi_lib.h>
#endif

using namespace kelvora;
using namespace kelvora::host;
using test::ch;
using test::meta;
using test::MusWriter;
using test::smfOf;
using test::text;
using test::XmiSequence;

namespace {

// Builds one block per sequence, in the order of the input, and keeps only the spec; the builder's
// notes are dropped. The name "f" is passed for every sequence.
std::vector<BlockSpec> blocksOf(const InputFile &in, const BuildOptions &o = {}) {
  std::vector<BlockSpec> blocks;
  for (size_t i = 0; i < in.sequences.size(); ++i)
    blocks.push_back(buildBlock(in.sequences[i], o, "f").spec);
  return blocks;
}

#ifdef KELVORA_HAVE_WILDMIDI
struct Note {
  double seconds;
  int channel, key, velocity;
  // Time comes first, then channel, key and velocity, so notes that start together get the same
  // order in both lists whatever order their streams had.
  bool operator<(const Note &o) const {
    return std::tie(seconds, channel, key, velocity) <
           std::tie(o.seconds, o.channel, o.key, o.velocity);
  }
};

// Times are printed to four decimals while expectSameNotes compares to a millionth of a second, so
// two lists can look alike here and still differ.
std::string show(const std::vector<Note> &notes) {
  std::string s;
  for (const Note &n : notes) {
    char line[80];
    std::snprintf(line, sizeof line, "  %.4f ch%d key%d vel%d\n", n.seconds, n.channel, n.key,
                  n.velocity);
    s += line;
  }
  return s;
}

// The note-ons a block's stream holds, timed by its own tempo events.
std::vector<Note> blockNotes(const BlockSpec &block) {
  // The block goes through the writer and back through the decoder, so the notes compared are
  // those in the finished bytes and not those in the builder's memory.
  std::vector<uint8_t> image = writeSequenceData({block}, {}, {.songChunk = false}).bytes;
  SequenceInfo info = inspectSequenceData(image);
  DecodedBlock d = decodeBlock(image, info.blocks.at(0));
  std::vector<Note> notes;
  // 500000 microseconds per beat, 120 beats a minute, is what MIDI assumes until the first tempo
  // event.
  double seconds = 0, usecPerBeat = 500000;
  uint32_t tick = 0;
  for (const StreamEvent &e : d.events) {
    // The time since the last event is added before this event's tempo is read, so a new tempo
    // counts only from its own tick on. At division 70 and the default tempo, 140 ticks add 140 *
    // 500000 / 70 / 1e6 = 1 second. The tick difference is unsigned, so events must come in rising
    // order.
    seconds += (e.tick - tick) * usecPerBeat / block.division / 1e6;
    tick = e.tick;
    // The tempo is three bytes, highest first: 07 A1 20 is 0x07A120, or 500000.
    if (e.type == StreamEvent::Meta && e.metaType == kMetaTempo && e.body.size() == 3)
      usecPerBeat = e.body[0] << 16 | e.body[1] << 8 | e.body[2];
    // A note-on with velocity 0 is a note-off in MIDI and is not counted.
    if (e.type == StreamEvent::Channel && (e.status & 0xF0) == 0x90 && e.data2 != 0)
      notes.push_back({seconds, e.status & 0x0F, e.data1, e.data2});
  }
  std::sort(notes.begin(), notes.end());
  return notes;
}

// The note-ons of a Standard MIDI File, timed by its tempo map; usecPerTick,
// when given, replaces that map.
std::vector<Note> smfNotes(const Smf &smf, double usecPerTick = 0) {
  std::vector<Note> notes;
  double seconds = 0, usecPerBeat = 500000;
  uint32_t tick = 0;
  // The tracks are merged into one list by time first, since a tempo event in one track also times
  // the notes of the others.
  for (const SmfEvent &e : mergeTracks(smf)) {
    // With usecPerTick given, tempo events are still read below but no longer change the result.
    // Otherwise the value is worked out anew for each event, because the tempo may have changed.
    double perTick = usecPerTick > 0 ? usecPerTick : usecPerBeat / smf.division;
    seconds += (e.tick - tick) * perTick / 1e6;
    tick = e.tick;
    if (e.isMeta(kMetaTempo) && e.data.size() == 3)
      usecPerBeat = e.data[0] << 16 | e.data[1] << 8 | e.data[2];
    if (e.isChannel() && e.kind() == 0x90 && e.data[1] != 0)
      notes.push_back({seconds, e.channel(), e.data[0], e.data[1]});
  }
  std::sort(notes.begin(), notes.end());
  return notes;
}

// The size check must be an ASSERT, as the loop indexes want by got's length. It leaves only this
// helper: the calling test goes on with the failure recorded.
void expectSameNotes(const std::vector<Note> &got, const std::vector<Note> &want) {
  ASSERT_EQ(got.size(), want.size()) << "got:\n" << show(got) << "want:\n" << show(want);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("note " + std::to_string(i));
    // Times are sums of rounded fractions, added up over differing event lists, so they get a
    // small tolerance; channel, key and velocity must match exactly.
    EXPECT_NEAR(got[i].seconds, want[i].seconds, 1e-6);
    EXPECT_EQ(std::tie(got[i].channel, got[i].key, got[i].velocity),
              std::tie(want[i].channel, want[i].key, want[i].velocity))
        << "got:\n"
        << show(got) << "want:\n"
        << show(want);
  }
}

// WildMidi's conversion of a MUS or XMI file to a Standard MIDI File.
std::optional<Smf> wildmidiConversion(std::vector<uint8_t> bytes) {
  uint8_t *out = nullptr;
  uint32_t size = 0;
  if (WildMidi_ConvertBufferToMidi(bytes.data(), static_cast<uint32_t>(bytes.size()), &out, &size) <
      0) {
    // The failure is recorded here with the library's own message. The empty result lets the
    // caller stop with its ASSERT_TRUE before it uses the file.
    ADD_FAILURE() << "WildMidi: " << (WildMidi_GetError() ? WildMidi_GetError() : "?");
    return std::nullopt;
  }
  // Copies the converted file out of the library's buffer, so that the buffer can be freed before
  // readSmf runs and doesn't leak if that throws.
  std::vector<uint8_t> midi(out, out + size);
  std::free(out);
  return readSmf(midi, "wildmidi.mid");
}
#endif

}  // namespace

// Each format is converted twice from the same bytes, once by readInput and the builder and once
// by WildMidi, and the two note lists are compared. Only note-ons are checked, not note lengths or
// controllers. Each part has its own braces, so its trace label ends with it.
TEST(FormatOracle, MusAndXmiBlocksHoldWildMidisNotes) {
#ifndef KELVORA_HAVE_WILDMIDI
  GTEST_SKIP() << "libwildmidi-dev not installed";
#else
  {
    SCOPED_TRACE("MUS");
    std::vector<uint8_t> mus = test::musEveryEvent();
    InputFile in = readInput(mus, "every.mus");
    EXPECT_EQ(in.format, "MUS");
    ASSERT_EQ(in.sequences.size(), 1u);
    std::optional<Smf> wm = wildmidiConversion(mus);
    ASSERT_TRUE(wm);
    // WildMidi keeps the MUS ticks as its MIDI ticks but gives them a tempo
    // of about 142.4 Hz; the format's clock is 140 Hz, so its notes are timed
    // at that.
    expectSameNotes(blockNotes(blocksOf(in)[0]), smfNotes(*wm, 1e6 / 140));
  }
  {
    SCOPED_TRACE("XMI");
    std::vector<uint8_t> xmi = test::xmiEverySequence();
    InputFile in = readInput(xmi, "every.xmi");
    EXPECT_EQ(in.format, "XMI, 3 sequences");
    std::optional<Smf> wm = wildmidiConversion(xmi);
    ASSERT_TRUE(wm);
    // One track per sequence, as a format-2 file.
    std::vector<Smf> want = splitSequences(*wm);
    std::vector<BlockSpec> got = blocksOf(in);
    // Stops here on a different count, since the loop reads want at got's indexes.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("sequence " + std::to_string(i + 1));
      expectSameNotes(blockNotes(got[i]), smfNotes(want[i]));
    }
  }
#endif
}

// The tracks of a format-2 file are separate sequences, so each must give the block it would give
// alone. The three tracks differ on purpose in loop marking, channel and length: markers in the
// first, no loop events in the second, controller 111 in the third.
TEST(FormatReaders, Format2AndRiffMidiBuildTheBlocksOfTheirTracksAsFormat0Files) {
  std::vector<std::vector<SmfEvent>> tracks = {
      {meta(0, kMetaTempo, {0x07, 0xA1, 0x20}), ch(0, 0x90, {60, 100}), ch(96, 0x80, {60, 0}),
       text(96, kMetaMarker, "loopStart"), ch(96, 0x90, {62, 90}), ch(192, 0x80, {62, 0}),
       text(192, kMetaMarker, "loopEnd")},
      {ch(0, 0xC1, {5}), ch(10, 0x91, {40, 80}), ch(500, 0x81, {40, 0})},
      {ch(0, 0xB2, {111, 0}), ch(48, 0x92, {70, 70}), ch(96, 0x82, {70, 0})}};
  Smf two = smfOf(tracks);
  // Set by hand after smfOf, so that writeSmf marks the file as format 2 and the reader splits its
  // tracks instead of playing them together.
  two.format = 2;
  std::vector<uint8_t> format2 = writeSmf(two);
  std::vector<BlockSpec> separate;
  // The expected blocks come from the builder itself, one single-track file at a time, so this
  // test checks the splitting and not what a block should hold.
  for (const auto &t : tracks) separate.push_back(buildBlock(smfOf({t}), {}, "t").spec);

  InputFile in = readInput(format2, "two.mid");
  EXPECT_EQ(in.format, "Standard MIDI File, format 2");
  std::vector<BlockSpec> built = blocksOf(in);
  // Comparing whole images covers all that gets written for a block as well as the number and
  // order of blocks.
  EXPECT_EQ(writeSequenceData(built, {}, {.songChunk = false}).bytes,
            writeSequenceData(separate, {}, {.songChunk = false}).bytes);

  // RIFF MIDI around the same format-2 file, and around a format-0 file.
  InputFile rmi = readInput(test::rmiFile(format2), "two.rmi");
  EXPECT_EQ(rmi.format, "RIFF MIDI (Standard MIDI File, format 2)");
  EXPECT_EQ(writeSequenceData(blocksOf(rmi), {}, {.songChunk = false}).bytes,
            writeSequenceData(separate, {}, {.songChunk = false}).bytes);
  InputFile one = readInput(test::rmiFile(writeSmf(smfOf({tracks[0]}))), "one.rmi");
  ASSERT_EQ(one.sequences.size(), 1u);
  EXPECT_EQ(buildBlock(one.sequences[0], {}, "t").spec.events, separate[0].events);
}

TEST(FormatReaders, MusAndXmiEventsAndTiming) {
  // MUS: 140 Hz ticks at division 70, channel 15 on MIDI 9, the others in
  // the order of first use, skipping 9, and every controller mapped.
  MusWriter m;
  // Channel 5 is used first and becomes MIDI 0; channel 2 comes next, apart from 15, and becomes
  // MIDI 1. Controller 0 with 33 turns into a program change (c0 21). The volume 250 is out of
  // MIDI range and comes out as 7f, the maximum.
  m.event(MusWriter::Controller, 5, {0, 33})
      .play(15, 36, 100, 140)
      .event(MusWriter::Controller, 2, {3, 250})
      .event(MusWriter::Bend, 2, {0})
      .event(MusWriter::System, 2, {14})
      .event(MusWriter::System, 2, {10})
      .event(MusWriter::Measure, 2, {})
      .play(2, 60, -1, 1);
  Smf mus = readMus(m.file(), "m.mus");
  // The division and the tempo expected at tick 0 give the clock together: 500000 / 70 is about
  // 7142.86 microseconds a tick, which is 140 ticks a second.
  EXPECT_EQ(mus.division, kMusDivision);
  std::vector<std::string> got;
  for (const SmfEvent &e : mus.tracks[0].events)
    got.push_back(std::to_string(e.tick) + " " + test::hexBytes({e.status}) + " " +
                  test::hexBytes(e.data) + (e.status == 0xFF ? " meta" : ""));
  // The measure event leaves no entry. The last note carries no volume of its own and gets
  // velocity 0x40, not the 100 played on channel 15. The end event stands at 141, after the last
  // note's delay of 1, and has no data, hence the double space.
  EXPECT_EQ(got, (std::vector<std::string>{"0 ff 07 a1 20 meta", "0 c0 21", "0 99 24 64",
                                           "140 b1 07 7f", "140 e1 00 00", "140 b1 79 00",
                                           "140 b1 78 00", "140 91 3c 40", "141 ff  meta"}));

  // XMI: the note-off at the end of each note's length, before the events
  // read at that tick; the tempo event left out.
  XmiSequence x;
  // The first note ends at tick 10, just where the same key starts again, so its note-off must
  // come first or it would cut the new note. The second runs from 10 to 310, past the last wait at
  // 270, and the end of the track moves out to 310 with it. Its length of 300 doesn't fit in seven
  // bits, so it also tests a length of several bytes.
  x.meta(0x51, {0x07, 0xA1, 0x20}).note(0, 60, 100, 10).wait(10).note(0, 60, 90, 300).wait(260);
  Smf xmi = readXmi(test::xmiFile({x}), "x.xmi")[0];
  EXPECT_EQ(xmi.division, kXmiDivision);
  got.clear();
  for (const SmfEvent &e : xmi.tracks[0].events)
    got.push_back(std::to_string(e.tick) + " " + test::hexBytes({e.status}) + " " +
                  test::hexBytes(e.data));
  EXPECT_EQ(got, (std::vector<std::string>{"0 ff 07 a1 20", "0 90 3c 64", "10 80 3c 00",
                                           "10 90 3c 5a", "310 80 3c 00", "310 ff "}));
}

// Each case breaks one thing in an otherwise readable input and compares the whole message. The
// offsets in the messages follow from the layouts built by the helpers below, so a change to a
// helper or a format writer moves them.
TEST(FormatReaders, MalformedInputIsRefusedWithFileOffsetAndExpectation) {
  std::vector<uint8_t> mus = test::musEveryEvent();
  std::vector<uint8_t> xmi = test::xmiEverySequence();
  std::vector<uint8_t> smf = writeSmf(smfOf({{ch(0, 0x90, {60, 100})}}));
  // Takes the bytes by value, so the sound inputs above stay whole for the other cases. The patch
  // must lie inside the buffer, since nothing grows it.
  auto patched = [](std::vector<uint8_t> b, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // n must not exceed the size: resize would then pad with zeros instead of cutting.
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  // Puts a 16-byte header before the score, so score byte i is at offset 16 + i: in {0x10} the
  // event byte is at 16 and the missing note number is reported at 17. Only the low byte of the
  // length is filled in, which limits a score to 255 bytes.
  auto musScore = [](std::initializer_list<uint8_t> score) {
    std::vector<uint8_t> b{
        'M', 'U', 'S', 0x1a, static_cast<uint8_t>(score.size()), 0, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), score);
    return b;
  };
  // The FORM header takes 8 bytes, its type 4 and the EVNT header 8, so the first event is at
  // offset 20. In {0x90, 60, 100} the missing note length is therefore reported at 23.
  auto xmiEvents = [](std::vector<uint8_t> evnt) {
    std::vector<uint8_t> form{'X', 'M', 'I', 'D'};
    test::putChunk(form, "EVNT", evnt);
    std::vector<uint8_t> out;
    test::putChunk(out, "FORM", form);
    return out;
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    // The full text after the file name "f". For a chunk that runs too far the offset is that of
    // its size field: in the RIFF case the data chunk's name is at 36, its size at 40 and its
    // contents at 44.
    std::string message;
  } cases[] = {
      {"unknown content",
       {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'},
       "f: byte offset 0: not a MIDI file: expected a Standard MIDI File (MThd), RIFF MIDI (RIFF "
       "RMID), MUS (MUS 0x1a) or XMI (FORM XDIR, FORM XMID or CAT XMID)"},
      {"RIFF MIDI without a data chunk", cut(test::rmiFile(smf), 36),
       "f: byte offset 36: expected a \"data\" chunk holding the Standard MIDI File, found none"},
      {"RIFF MIDI data chunk past the end", cut(test::rmiFile(smf), 50),
       "f: byte offset 40: chunk \"data\" of 30 bytes runs past the end of the file (50 bytes)"},
      {"RIFF MIDI around a broken SMF", patched(test::rmiFile(smf), 44 + 8, {0, 3}),
       "f: header, byte offset 52: format 3 is not supported (only 0, 1 and 2)"},
      {"MUS header cut", cut(mus, 10),
       "f: byte offset 0: expected a MUS header (\"MUS\" 0x1a and 12 more bytes)"},
      {"MUS score past the end", cut(mus, mus.size() - 1),
       "f: byte offset 4: score of " + std::to_string(mus.size() - 20) +
           " bytes at offset 20 runs past the end of the file (" + std::to_string(mus.size() - 1) +
           " bytes)"},
      {"MUS note cut", musScore({0x10}),
       "f: byte offset 17: score ends where a note number was expected"},
      {"MUS volume cut", musScore({0x10, 0x80 | 60}),
       "f: byte offset 18: score ends where a note volume was expected"},
      {"MUS system event 9", musScore({0x30, 9}),
       "f: byte offset 17: system event 9, expected 10 to 14"},
      {"MUS controller 10", musScore({0x40, 10, 0}),
       "f: byte offset 17: controller 10, expected 0 to 9"},
      {"MUS event type 7", musScore({0x70, 0}), "f: byte offset 16: event type 7, expected 0 to 6"},
      {"MUS delay of 5 bytes", musScore({0x85, 60, 0x81, 0x81, 0x81, 0x81, 0x01}),
       "f: byte offset 18: a delay longer than 4 bytes"},
      {"MUS delay cut", musScore({0x85, 0x81}),
       "f: byte offset 18: score ends where a delay was expected"},
      {"XMI chunk past the end", cut(xmi, 40),
       "f: byte offset 26: chunk \"CAT \" of " + std::to_string(xmi.size() - 30) +
           " bytes runs past the end of what holds it (" + std::to_string(40 - 30) +
           " bytes left)"},
      {"XMI FORM without EVNT",
       [] {
         // Written out here because xmiEvents adds an EVNT chunk to whatever it is given. The form
         // is 12 bytes and the TIMB chunk 8 + 2, so the search ends at offset 22.
         std::vector<uint8_t> form{'X', 'M', 'I', 'D'};
         test::putChunk(form, "TIMB", {0, 0});
         std::vector<uint8_t> out;
         test::putChunk(out, "FORM", form);
         return out;
       }(),
       "f: byte offset 22: expected an EVNT chunk in this FORM XMID, found none"},
      {"XMI CAT with no sequence",
       [] {
         // The CAT holds nothing but its type, so it ends at offset 12, where the first FORM would
         // have begun.
         std::vector<uint8_t> cat{'X', 'M', 'I', 'D'};
         std::vector<uint8_t> out;
         test::putChunk(out, "CAT ", cat);
         return out;
       }(),
       "f: byte offset 12: expected a FORM XMID chunk with a sequence, found none"},
      {"XMI note length cut", xmiEvents({0x90, 60, 100}),
       "f: byte offset 23: EVNT chunk ends where a note length was expected"},
      {"XMI data byte missing", xmiEvents({0xB0, 7, 0x90}),
       "f: byte offset 22: status byte where a data byte was expected"},
      {"XMI system status", xmiEvents({0xF1, 0}),
       "f: byte offset 20: status byte 0xf1, expected a channel, exclusive or meta event"},
      {"XMI meta past the chunk", xmiEvents({0xFF, 0x01, 5, 'a'}),
       "f: byte offset 20: meta event of 5 bytes runs past the EVNT chunk"},
      {"XMI exclusive past the chunk", xmiEvents({0xF0, 9, 1, 2}),
       "f: byte offset 20: exclusive event of 9 bytes runs past the EVNT chunk"},
      {"XMI note length of 5 bytes", xmiEvents({0x90, 60, 100, 0x81, 0x81, 0x81, 0x81, 0x01}),
       "f: byte offset 23: a note length longer than 4 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      readInput(c.bytes, "f");
      // Reached only when readInput returns, that is, when the broken input was taken. An
      // exception that is not an InputError isn't caught and ends the whole test, leaving the
      // later cases unrun.
      ADD_FAILURE() << "accepted";
    } catch (const InputError &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(FormatStages, LoopControllersLeavingTheStreamDoNotLoseTheClosingOfAnExclusive) {
  // Controller 111 leaves the stream before the open exclusive is closed
  // in place: the close must still find its event.
  Smf smf =
      smfOf({{ch(0, 0xB0, {111, 0}), ch(0, 0xB0, {116, 1}), test::sysex(10, 0xF0, {0x41, 0x10}),
              ch(20, 0x90, {60, 100}), ch(40, 0x80, {60, 0})}});
  // Both controllers stand before the exclusive in the track, so taking out either one changes the
  // exclusive's place in the list. A position remembered from before the removal would point at
  // the wrong event.
  for (LoopStyle style : {LoopStyle::Cc111, LoopStyle::Cc116}) {
    SCOPED_TRACE(static_cast<int>(style));
    BuildOptions o;
    o.loopStyle = style;
    BuiltBlock b = buildBlock(smf, o, "x.mid");
    // A missing end byte is repaired and reported in the notes; it does not make the build fail.
    EXPECT_NE(std::find(b.notes.begin(), b.notes.end(),
                        "x.mid: exclusive message at tick 10 (track 0) has no closing 0xF7: added"),
              b.notes.end());
    // Reads the block back from its written bytes, to show that the added byte reached the stream
    // and that the note isn't merely a claim.
    std::vector<uint8_t> image = writeSequenceData({b.spec}, {}, {.songChunk = false}).bytes;
    DecodedBlock d = decodeBlock(image, inspectSequenceData(image).blocks.at(0));
    auto ex = std::find_if(d.events.begin(), d.events.end(),
                           [](const StreamEvent &e) { return e.type == StreamEvent::Exclusive; });
    // Must stop the test when nothing was found, because the next line reads through the iterator.
    ASSERT_NE(ex, d.events.end());
    // The body leaves out the 0xF0 status. The single 0xF7 after the two original bytes shows that
    // the close went to this event, and only once.
    EXPECT_EQ(ex->body, (std::vector<uint8_t>{0x41, 0x10, 0xF7}));
  }
}
