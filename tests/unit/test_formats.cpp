// The readers of other formats (SMF format 2, RIFF MIDI, MUS, XMI), the loop
// conventions, and the rewrite of a file's own NRPNs that the player would
// read as loop markers: through the builder, info and the player.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>

#include "host/build.h"
#include "host/disasm.h"
#include "host/input.h"
#include "host/inspect.h"
#include "host/playable.h"
#include "host/render.h"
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

namespace fs = std::filesystem;

namespace {

const std::string kTool = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora";

struct Note {
  double seconds;
  int channel, key, velocity;
  bool operator<(const Note &o) const {
    return std::tie(seconds, channel, key, velocity) <
           std::tie(o.seconds, o.channel, o.key, o.velocity);
  }
};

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
  std::vector<uint8_t> image = writeSequenceData({block}, {}, {.songChunk = false}).bytes;
  SequenceInfo info = inspectSequenceData(image);
  DecodedBlock d = decodeBlock(image, info.blocks.at(0));
  std::vector<Note> notes;
  double seconds = 0, usecPerBeat = 500000;
  uint32_t tick = 0;
  for (const StreamEvent &e : d.events) {
    seconds += (e.tick - tick) * usecPerBeat / block.division / 1e6;
    tick = e.tick;
    if (e.type == StreamEvent::Meta && e.metaType == kMetaTempo && e.body.size() == 3)
      usecPerBeat = e.body[0] << 16 | e.body[1] << 8 | e.body[2];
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
  for (const SmfEvent &e : mergeTracks(smf)) {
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

void expectSameNotes(const std::vector<Note> &got, const std::vector<Note> &want) {
  ASSERT_EQ(got.size(), want.size()) << "got:\n" << show(got) << "want:\n" << show(want);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("note " + std::to_string(i));
    EXPECT_NEAR(got[i].seconds, want[i].seconds, 1e-6);
    EXPECT_EQ(std::tie(got[i].channel, got[i].key, got[i].velocity),
              std::tie(want[i].channel, want[i].key, want[i].velocity))
        << "got:\n"
        << show(got) << "want:\n"
        << show(want);
  }
}

std::vector<BlockSpec> blocksOf(const InputFile &in, const BuildOptions &o = {}) {
  std::vector<BlockSpec> blocks;
  for (size_t i = 0; i < in.sequences.size(); ++i)
    blocks.push_back(buildBlock(in.sequences[i], o, "f").spec);
  return blocks;
}

#ifdef KELVORA_HAVE_WILDMIDI
// WildMidi's conversion of a MUS or XMI file to a Standard MIDI File.
std::optional<Smf> wildmidiConversion(std::vector<uint8_t> bytes) {
  uint8_t *out = nullptr;
  uint32_t size = 0;
  if (WildMidi_ConvertBufferToMidi(bytes.data(), static_cast<uint32_t>(bytes.size()), &out, &size) <
      0) {
    ADD_FAILURE() << "WildMidi: " << (WildMidi_GetError() ? WildMidi_GetError() : "?");
    return std::nullopt;
  }
  std::vector<uint8_t> midi(out, out + size);
  std::free(out);
  return readSmf(midi, "wildmidi.mid");
}
#endif

}  // namespace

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
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("sequence " + std::to_string(i + 1));
      expectSameNotes(blockNotes(got[i]), smfNotes(want[i]));
    }
  }
#endif
}

TEST(FormatReaders, Format2AndRiffMidiBuildTheBlocksOfTheirTracksAsFormat0Files) {
  std::vector<std::vector<SmfEvent>> tracks = {
      {meta(0, kMetaTempo, {0x07, 0xA1, 0x20}), ch(0, 0x90, {60, 100}), ch(96, 0x80, {60, 0}),
       text(96, kMetaMarker, "loopStart"), ch(96, 0x90, {62, 90}), ch(192, 0x80, {62, 0}),
       text(192, kMetaMarker, "loopEnd")},
      {ch(0, 0xC1, {5}), ch(10, 0x91, {40, 80}), ch(500, 0x81, {40, 0})},
      {ch(0, 0xB2, {111, 0}), ch(48, 0x92, {70, 70}), ch(96, 0x82, {70, 0})}};
  Smf two = smfOf(tracks);
  two.format = 2;
  std::vector<uint8_t> format2 = writeSmf(two);
  std::vector<BlockSpec> separate;
  for (const auto &t : tracks) separate.push_back(buildBlock(smfOf({t}), {}, "t").spec);

  InputFile in = readInput(format2, "two.mid");
  EXPECT_EQ(in.format, "Standard MIDI File, format 2");
  std::vector<BlockSpec> built = blocksOf(in);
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
  m.event(MusWriter::Controller, 5, {0, 33})
      .play(15, 36, 100, 140)
      .event(MusWriter::Controller, 2, {3, 250})
      .event(MusWriter::Bend, 2, {0})
      .event(MusWriter::System, 2, {14})
      .event(MusWriter::System, 2, {10})
      .event(MusWriter::Measure, 2, {})
      .play(2, 60, -1, 1);
  Smf mus = readMus(m.file(), "m.mus");
  EXPECT_EQ(mus.division, kMusDivision);
  std::vector<std::string> got;
  for (const SmfEvent &e : mus.tracks[0].events)
    got.push_back(std::to_string(e.tick) + " " + test::hexBytes({e.status}) + " " +
                  test::hexBytes(e.data) + (e.status == 0xFF ? " meta" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"0 ff 07 a1 20 meta", "0 c0 21", "0 99 24 64",
                                           "140 b1 07 7f", "140 e1 00 00", "140 b1 79 00",
                                           "140 b1 78 00", "140 91 3c 40", "141 ff  meta"}));

  // XMI: the note-off at the end of each note's length, before the events
  // read at that tick; the tempo event left out.
  XmiSequence x;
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

TEST(FormatReaders, MalformedInputIsRefusedWithFileOffsetAndExpectation) {
  std::vector<uint8_t> mus = test::musEveryEvent();
  std::vector<uint8_t> xmi = test::xmiEverySequence();
  std::vector<uint8_t> smf = writeSmf(smfOf({{ch(0, 0x90, {60, 100})}}));
  auto patched = [](std::vector<uint8_t> b, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  auto musScore = [](std::initializer_list<uint8_t> score) {
    std::vector<uint8_t> b{
        'M', 'U', 'S', 0x1a, static_cast<uint8_t>(score.size()), 0, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), score);
    return b;
  };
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
       "f: byte offset 16: delay longer than 4 bytes"},
      {"MUS delay cut", musScore({0x85, 0x81}),
       "f: byte offset 18: score ends where a delay was expected"},
      {"XMI chunk past the end", cut(xmi, 40),
       "f: byte offset 26: chunk \"CAT \" of " + std::to_string(xmi.size() - 30) +
           " bytes runs past the end of what holds it (" + std::to_string(40 - 30) +
           " bytes left)"},
      {"XMI FORM without EVNT",
       [] {
         std::vector<uint8_t> form{'X', 'M', 'I', 'D'};
         test::putChunk(form, "TIMB", {0, 0});
         std::vector<uint8_t> out;
         test::putChunk(out, "FORM", form);
         return out;
       }(),
       "f: byte offset 22: expected an EVNT chunk in this FORM XMID, found none"},
      {"XMI CAT with no sequence",
       [] {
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
      ADD_FAILURE() << "accepted";
    } catch (const SmfError &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

namespace {

class FormatCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kelvora_formats_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  std::string write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }
  test::CommandResult run(const std::string &args) const {
    return test::runCommand(test::quoted(kTool) + " " + args + " 2>&1");
  }
  fs::path dir_;
};

// Four notes a beat apart on channel 0 (96 ticks a beat at 120 bpm, or 120 Hz
// ticks in XMI), the last ending at tick 384.
std::vector<SmfEvent> fourNotes() {
  return {ch(0, 0x90, {60, 100}),   ch(96, 0x80, {60, 0}),    ch(96, 0x90, {62, 100}),
          ch(192, 0x80, {62, 0}),   ch(192, 0x90, {64, 100}), ch(288, 0x80, {64, 0}),
          ch(288, 0x90, {65, 100}), ch(384, 0x80, {65, 0})};
}

std::vector<uint8_t> smfWith(std::vector<SmfEvent> extra, std::vector<SmfEvent> track2 = {}) {
  std::vector<SmfEvent> t = fourNotes();
  t.insert(t.end(), extra.begin(), extra.end());
  std::stable_sort(t.begin(), t.end(),
                   [](const SmfEvent &a, const SmfEvent &b) { return a.tick < b.tick; });
  if (track2.empty()) return writeSmf(smfOf({t}));
  return writeSmf(smfOf({t, track2}));
}

// The same notes in XMI, with FOR/NEXT controllers at the given ticks.
std::vector<uint8_t> xmiWith(std::vector<std::pair<uint32_t, std::vector<uint8_t>>> controls) {
  XmiSequence x;
  x.meta(0x51, {0x07, 0xA1, 0x20});
  uint32_t now = 0;
  size_t c = 0;
  for (uint32_t beat = 0; beat <= 4; ++beat) {
    uint32_t tick = beat * 96;
    for (; c < controls.size() && controls[c].first <= tick; ++c) {
      x.wait(controls[c].first - now);
      now = controls[c].first;
      x.event(0xB0, {controls[c].second[0], controls[c].second[1]});
    }
    x.wait(tick - now);
    now = tick;
    if (beat < 4) x.note(0, static_cast<uint8_t>(std::vector<int>{60, 62, 64, 65}[beat]), 100, 96);
  }
  return test::xmiFile({x});
}

}  // namespace

TEST_F(FormatCli, EveryLoopConventionAndEveryClash) {
  using Loops = std::vector<std::tuple<unsigned, unsigned, unsigned>>;  // start, end, count
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
    std::string args;
    std::string convention;  // as build --verbose names it
    Loops loops;
    std::vector<std::pair<unsigned, int>> notes;  // two passes: (tick of play time, key)
    double tickSeconds;
    std::string warning;  // a line build must print, if any
  };
  const std::vector<std::pair<unsigned, int>> twice96to288 = {{0, 60},   {96, 62},  {192, 64},
                                                              {288, 62}, {384, 64}, {480, 65}};
  const std::vector<std::pair<unsigned, int>> endless96to288 = {
      {0, 60}, {96, 62}, {192, 64}, {288, 62}, {384, 64}, {480, 62}, {576, 64}, {672, 65}};
  const double beat = 0.5 / 96, xmiTick = 1.0 / 120;
  auto cc = [](uint32_t tick, uint8_t c, uint8_t v, uint8_t channel = 0) {
    return ch(tick, static_cast<uint8_t>(0xB0 | channel), {c, v});
  };
  const Case cases[] = {
      {"markers",
       smfWith({text(96, kMetaMarker, "loopStart"), text(288, kMetaMarker, "loopEnd")}),
       "--loop-count 1",
       "markers",
       {{96, 288, 1}},
       twice96to288,
       beat,
       ""},
      {"markers in any letter case",
       smfWith({text(96, kMetaMarker, "LOOPSTART"), text(288, kMetaMarker, "LoopEnd")}),
       "--loop-count 1",
       "markers",
       {{96, 288, 1}},
       twice96to288,
       beat,
       ""},
      {"controller 111 loops at the end",
       smfWith({cc(96, 111, 0)}),
       "--loop-count 1",
       "cc111",
       {{96, 384, 1}},
       {{0, 60}, {96, 62}, {192, 64}, {288, 65}, {384, 62}, {480, 64}, {576, 65}},
       beat,
       "loop start at tick 96 never closed: it loops at the end, tick 384"},
      {"controllers 116/117 carry their count",
       smfWith({cc(96, 116, 1), cc(288, 117, 127)}),
       "",
       "cc116",
       {{96, 288, 1}},
       twice96to288,
       beat,
       ""},
      {"116 with 0 is endless (followed twice)",
       smfWith({cc(96, 116, 0), cc(288, 117, 127)}),
       "",
       "cc116",
       {{96, 288, 0}},
       endless96to288,
       beat,
       ""},
      {"117 other than 127 is no loop end",
       smfWith({cc(96, 116, 1), cc(192, 117, 0), cc(288, 117, 127)}),
       "",
       "cc116",
       {{96, 288, 1}},
       twice96to288,
       beat,
       ""},
      {"the same loop on two tracks is one loop",
       smfWith({cc(96, 116, 1), cc(288, 117, 127)}, {cc(96, 116, 1, 1), ch(100, 0x91, {40, 1}),
                                                     ch(101, 0x81, {40, 0}), cc(288, 117, 127, 1)}),
       "",
       "cc116",
       {{96, 288, 1}},
       {{0, 60}, {96, 62}, {192, 64}, {288, 62}, {384, 64}, {480, 65}},
       beat,
       ""},
      {"song loop 118/119",
       smfWith({cc(96, 118, 1), cc(288, 119, 127)}),
       "",
       "cc116",
       {{96, 288, 1}},
       twice96to288,
       beat,
       ""},
      {"XMI FOR 2 / NEXT plays twice",
       xmiWith({{96, {116, 2}}, {288, {117, 127}}}),
       "",
       "cc116",
       {{96, 288, 1}},
       twice96to288,
       xmiTick,
       ""},
      {"XMI FOR 1 plays once: no loop",
       xmiWith({{96, {116, 1}}, {288, {117, 127}}}),
       "",
       "cc116",
       {},
       {{0, 60}, {96, 62}, {192, 64}, {288, 65}},
       xmiTick,
       "loop start at tick 96 plays its section once: no loop"},
      {"XMI loops nest",
       xmiWith({{0, {116, 2}}, {96, {116, 2}}, {192, {117, 127}}, {288, {117, 127}}}),
       "",
       "cc116",
       {{0, 288, 1}, {96, 192, 1}},
       {{0, 60},
        {96, 62},
        {192, 62},
        {288, 64},
        {384, 60},
        {480, 62},
        {576, 62},
        {672, 64},
        {768, 65}},
       xmiTick,
       ""},
      {"markers and controller 111: auto takes the markers",
       smfWith({text(96, kMetaMarker, "loopStart"), cc(192, 111, 0),
                text(288, kMetaMarker, "loopEnd")}),
       "--loop-count 1",
       "markers",
       {{96, 288, 1}},
       twice96to288,
       beat,
       "loop conventions: loopStart/loopEnd markers at ticks 96, 288; controller 111 at tick "
       "192; built with loopStart/loopEnd markers (--loop-style auto)"},
      {"markers and controller 111: --loop-style cc111",
       smfWith({text(96, kMetaMarker, "loopStart"), cc(192, 111, 0),
                text(288, kMetaMarker, "loopEnd")}),
       "--loop-count 1 --loop-style CC111",
       "cc111",
       {{192, 384, 1}},
       {{0, 60}, {96, 62}, {192, 64}, {288, 65}, {384, 64}, {480, 65}},
       beat,
       "loop conventions: loopStart/loopEnd markers at ticks 96, 288; controller 111 at tick "
       "192; built with controller 111 (--loop-style cc111)"},
      {"116/117 and 111: auto takes 116/117",
       smfWith({cc(0, 111, 0), cc(96, 116, 1), cc(288, 117, 127)}),
       "",
       "cc116",
       {{96, 288, 1}},
       twice96to288,
       beat,
       "loop conventions: controller 111 at tick 0; controllers 116/117 at ticks 96, 288; built "
       "with controllers 116/117 (--loop-style auto)"},
      {"--loop-style markers on a file without them",
       smfWith({cc(96, 116, 1), cc(288, 117, 127)}),
       "--loop-style markers",
       "none",
       {},
       {{0, 60}, {96, 62}, {192, 64}, {288, 65}},
       beat,
       "loop conventions: controllers 116/117 at ticks 96, 288; built with loopStart/loopEnd "
       "markers (--loop-style markers)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string in = write("in", c.file), out = path("out.kv");
    test::CommandResult b =
        run("build --verbose -o " + test::quoted(out) + " " + c.args + " " + test::quoted(in));
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_NE(b.out.find("block 0 loops by " + c.convention + "\n"), std::string::npos) << b.out;
    if (!c.warning.empty())
      EXPECT_NE(b.out.find("warning: " + in + ": " + c.warning + "\n"), std::string::npos) << b.out;
    else
      EXPECT_EQ(b.out.find("warning"), std::string::npos) << b.out;

    test::CommandResult info = run("info --json " + test::quoted(out));
    ASSERT_EQ(info.status, 0) << info.out;
    Loops loops;
    nlohmann::json j = nlohmann::json::parse(info.out);
    for (const auto &l : j["blocks"][0]["loops"])
      loops.push_back({l["startTick"].get<unsigned>(), l["endTick"].get<unsigned>(),
                       l["count"].get<unsigned>()});
    std::sort(loops.begin(), loops.end());
    EXPECT_EQ(loops, c.loops) << info.out;

    RenderOptions o;
    o.loops = 2;
    RenderResult r = renderImage(readFile(out), o);
    std::vector<std::pair<unsigned, int>> got;
    for (const MidiMessage &m : r.messages)
      if (m.bytes.size() == 3 && m.bytes[0] == 0x90 && m.bytes[2] != 0) {
        double ticks = m.timeUsec / 1e6 / c.tickSeconds;
        got.push_back({static_cast<unsigned>(ticks + 0.5), m.bytes[1]});
        EXPECT_NEAR(ticks, std::round(ticks), 0.2) << "note " << got.size() << " off the grid";
      }
    EXPECT_EQ(got, c.notes);
  }
}

TEST_F(FormatCli, OwnNrpnsNeverReadAsLoopPointsAndReachTheSynthAsPromised) {
  // GS and XG NRPNs with MSB 0 and 1, with and without data-entry LSB. The
  // MSB-0 select on channel 3 followed by data entry 40 and the MSB-1 one on
  // channel 1 with data entry 40 and LSB 2 would read as a loop start and
  // its end, repeating ticks 96-288 twice.
  auto cc = [](uint32_t tick, uint8_t channel, uint8_t c, uint8_t v) {
    return ch(tick, static_cast<uint8_t>(0xB0 | channel), {c, v});
  };
  std::vector<SmfEvent> params = {
      cc(48, 1, 99, 1),   cc(48, 1, 98, 8),     cc(48, 1, 6, 70),  // GS vibrato rate
      cc(96, 3, 99, 0),   cc(96, 3, 98, 5),     cc(96, 3, 6, 40),  cc(96, 3, 38, 3),
      cc(144, 2, 99, 1),  cc(144, 2, 98, 0x20), cc(144, 2, 6, 80), cc(144, 2, 38, 10),  // XG cutoff
      cc(200, 9, 99, 24), cc(200, 9, 98, 36),   cc(200, 9, 6, 60),  // GS drum pitch: MSB 24
      cc(220, 4, 101, 0), cc(220, 4, 100, 0),   cc(220, 4, 6, 12), cc(220, 4, 38, 0),  // RPN
      cc(250, 2, 96, 1),  // increment after the XG NRPN
      cc(288, 1, 99, 1),  cc(288, 1, 98, 9),    cc(288, 1, 6, 40), cc(288, 1, 38, 2)};
  const std::vector<unsigned> mentioned = {48, 96, 144, 288};  // the selects with MSB 0 or 1
  auto isParameter = [](uint8_t c) { return c == 6 || c == 38 || (c >= 96 && c <= 101); };
  std::vector<SmfEvent> everyChannel, everyChannelParams;
  for (uint8_t c = 5; c < 16; ++c)
    if (c != 9) {
      everyChannel.push_back(ch(10, static_cast<uint8_t>(0x90 | c), {30, 1}));
      everyChannel.push_back(ch(11, static_cast<uint8_t>(0x80 | c), {30, 0}));
    }
  everyChannelParams = everyChannel;
  for (uint8_t c = 0; c < 16; ++c) everyChannelParams.push_back(cc(12, c, 101, 0));

  struct Case {
    const char *what;
    std::vector<SmfEvent> extra;
    std::string option;
    int spare;  // the channel of the null selects, -1: none
    bool dropped;
  } cases[] = {
      {"keep: null select on the first free channel", {}, "", 5, false},
      {"--nrpn keep", {}, "--nrpn keep", 5, false},
      {"--nrpn drop", {}, "--nrpn drop", -1, true},
      {"keep with every channel in use: a channel without parameter changes", everyChannel, "", 0,
       false},
      {"keep with parameter changes on every channel: dropped", everyChannelParams, "", -1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SmfEvent> extra = params;
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    std::vector<SmfEvent> events = fourNotes();
    events.insert(events.end(), extra.begin(), extra.end());
    std::stable_sort(events.begin(), events.end(),
                     [](const SmfEvent &a, const SmfEvent &b) { return a.tick < b.tick; });
    std::string in = write("gs.mid", writeSmf(smfOf({events}))), out = path("out.kv");
    test::CommandResult b =
        run("build -o " + test::quoted(out) + " " + c.option + " " + test::quoted(in));
    ASSERT_EQ(b.status, 0) << b.out;
    for (unsigned tick : mentioned)
      EXPECT_NE(b.out.find("(an NRPN select) at tick " + std::to_string(tick) + ", channel "),
                std::string::npos)
          << b.out;
    EXPECT_EQ(b.out.find("loop end of id"), std::string::npos) << b.out;

    RenderOptions o;
    o.loops = 2;
    RenderResult r = renderImage(readFile(out), o);
    for (const Diagnostic &d : r.diagnostics)
      EXPECT_EQ(d.line.find("loop"), std::string::npos) << d.line;
    // No loop jump: the four notes once, on time.
    std::vector<std::pair<unsigned, int>> notes;
    std::vector<std::tuple<unsigned, int, int, int>> got, want;  // tick, channel, controller, value
    for (const MidiMessage &m : r.messages) {
      unsigned tick = static_cast<unsigned>(m.timeUsec / 1e6 * 192 + 0.5);
      if (m.bytes.size() == 3 && m.bytes[0] == 0x90 && m.bytes[2] != 0)
        notes.push_back({tick, m.bytes[1]});
      if (m.bytes.size() == 3 && (m.bytes[0] & 0xF0) == 0xB0 && isParameter(m.bytes[1]))
        got.push_back({tick, m.bytes[0] & 0x0F, m.bytes[1], m.bytes[2]});
    }
    EXPECT_EQ(notes,
              (std::vector<std::pair<unsigned, int>>{{0, 60}, {96, 62}, {192, 64}, {288, 65}}));
    // What reaches the synthesizer: every parameter change as written, the
    // null select after each MSB-0/1 select on the spare channel; or, dropped,
    // everything but those NRPNs and the changes that follow them.
    std::vector<SmfEvent> ordered = extra;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const SmfEvent &x, const SmfEvent &y) { return x.tick < y.tick; });
    std::set<int> droppedChannels;
    for (const SmfEvent &e : ordered) {
      if (e.kind() != 0xB0 || !isParameter(e.data[0])) continue;
      int chn = e.channel(), ctl = e.data[0], v = e.data[1];
      bool select = ctl == 99 && v <= 1;
      if (ctl == 99 || ctl == 100 || ctl == 101) droppedChannels.erase(chn);
      if (c.dropped) {
        if (select) droppedChannels.insert(chn);
        if (select || (droppedChannels.count(chn) && ctl != 100 && ctl != 101)) continue;
      }
      want.push_back({e.tick, chn, ctl, v});
      if (select && c.spare >= 0) {
        want.push_back({e.tick, c.spare, 99, 127});
        want.push_back({e.tick, c.spare, 98, 127});
      }
    }
    EXPECT_EQ(got, want);
  }
}

TEST(FormatStages, LoopControllersLeavingTheStreamDoNotLoseTheClosingOfAnExclusive) {
  // Controller 111 leaves the stream before the open exclusive is closed
  // in place: the close must still find its event.
  Smf smf =
      smfOf({{ch(0, 0xB0, {111, 0}), ch(0, 0xB0, {116, 1}), test::sysex(10, 0xF0, {0x41, 0x10}),
              ch(20, 0x90, {60, 100}), ch(40, 0x80, {60, 0})}});
  for (LoopStyle style : {LoopStyle::Cc111, LoopStyle::Cc116}) {
    SCOPED_TRACE(static_cast<int>(style));
    BuildOptions o;
    o.loopStyle = style;
    BuiltBlock b = buildBlock(smf, o, "x.mid");
    EXPECT_NE(std::find(b.notes.begin(), b.notes.end(),
                        "x.mid: exclusive message at tick 10 (track 0) has no closing 0xF7: added"),
              b.notes.end());
    std::vector<uint8_t> image = writeSequenceData({b.spec}, {}, {.songChunk = false}).bytes;
    DecodedBlock d = decodeBlock(image, inspectSequenceData(image).blocks.at(0));
    auto ex = std::find_if(d.events.begin(), d.events.end(),
                           [](const StreamEvent &e) { return e.type == StreamEvent::Exclusive; });
    ASSERT_NE(ex, d.events.end());
    EXPECT_EQ(ex->body, (std::vector<uint8_t>{0x41, 0x10, 0xF7}));
  }
}

TEST_F(FormatCli, InfoAndVerboseBuildSayWhatEachInputIs) {
  std::string xmi = write("music.bin", test::xmiEverySequence());
  std::string mus =
      write("level.mid", test::musEveryEvent());  // the name misleads: content decides
  test::CommandResult info = run("info " + test::quoted(xmi));
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_EQ(info.out, xmi +
                          ": XMI, 3 sequences, input for kelvora build (one block per sequence)\n"
                          "  sequence 1: division 60, loops by cc116\n"
                          "  sequence 2: division 60, loops by none\n"
                          "  sequence 3: division 60, loops by none\n");
  test::CommandResult json = run("info --json " + test::quoted(mus));
  ASSERT_EQ(json.status, 0) << json.out;
  nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["input"], "MUS");
  EXPECT_EQ(j["sequences"].size(), 1u);

  test::CommandResult b = run("build --verbose -o " + test::quoted(path("out.kv")) + " " +
                              test::quoted(mus) + " " + test::quoted(xmi));
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(b.out, "kelvora: " + mus + ": MUS; block 0 loops by none\n" + "kelvora: " + xmi +
                       ": XMI, 3 sequences; block 1 loops by cc116, block 2 loops by none, block 3 "
                       "loops by none\n");
  EXPECT_EQ(inspectSequenceData(readFile(path("out.kv"))).blocks.size(), 4u);
}

TEST_F(FormatCli, APlayedFormat2FileGivesABlockPerSequence) {
  Smf two = smfOf({{ch(0, 0x90, {60, 100}), ch(96, 0x80, {60, 0})},
                   {ch(0, 0x91, {64, 100}), ch(96, 0x81, {64, 0})}});
  two.format = 2;
  Playable p = readPlayable(write("two.mid", writeSmf(two)));
  EXPECT_EQ(inspectSequenceData(p.image).blocks.size(), 2u);
}

TEST_F(FormatCli, SongTempoBeforeABlockThatSetsItsOwnAtTickZeroIsWarnedAbout) {
  std::string own =
      write("own.mid", writeSmf(smfOf({{meta(0, kMetaTempo, {0x07, 0xA1, 0x20}),
                                        ch(0, 0x90, {60, 100}), ch(96, 0x80, {60, 0})}})));
  std::string later =
      write("later.mid",
            writeSmf(smfOf({{ch(0, 0x90, {60, 100}), meta(48, kMetaTempo, {0x07, 0xA1, 0x20}),
                             ch(96, 0x80, {60, 0})}})));
  struct Case {
    const char *what;
    std::string script;
    std::vector<std::string> warnings;
  } cases[] = {
      {"tempo, then the block with its own",
       "song 0\ntempo 90\nplay 0\nend\n",
       {"s.song:2: tempo has no effect on block 0 (played at line 3): " + own +
        " sets its own tempo at tick 0 (see docs/song-script.md)"}},
      {"the last tempo command counts",
       "song 0\ntempo 90\ntempo +5\nplay 1\nplay 0\nend\n",
       {"s.song:3: tempo has no effect on block 0 (played at line 5): " + own +
        " sets its own tempo at tick 0 (see docs/song-script.md)"}},
      {"a block whose tempo comes later", "song 0\ntempo 90\nplay 1\nend\n", {}},
      {"tempo after the play", "song 0\nplay 0\ntempo 90\nend\n", {}},
      {"tempo in another song", "song 0\ntempo 90\nend\nsong 1\nplay 0\nend\n", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string script = write("s.song", std::vector<uint8_t>(c.script.begin(), c.script.end()));
    BuildResult r = buildSequenceFiles({own, later}, script, {});
    std::vector<std::string> want;
    for (const std::string &w : c.warnings) want.push_back(path("") + w);
    EXPECT_EQ(r.notes, want);
  }
}
