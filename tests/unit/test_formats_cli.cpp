// The command line over the readers and the loop conventions: build
// --verbose, info (--json) on inputs and on what was built, two passes of
// every loop convention through the player, the file's own NRPNs through
// --nrpn, and the song-tempo warning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "host/builder/build.h"
#include "host/builder/playable.h"
#include "host/formats/input.h"
#include "host/formats/inspect.h"
#include "host/render/render.h"
#include "support/scratch.h"
#include "tests/support/format_writers.h"
#include "unit/test_build_support.h"

using namespace kelvora;
using namespace kelvora::host;
using test::ch;
using test::meta;
using test::smfOf;
using test::text;
using test::XmiSequence;

namespace fs = std::filesystem;

namespace {

// Taken from the build tree through a compile-time macro, so the tests start the binary that was
// just built and not an installed one.
const std::string kTool = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora";

}  // namespace

namespace {

// Supplies the scratch directory in which write() places the inputs and path() names the outputs,
// and adds a way to start the tool.
class FormatCli : public test::ScratchTest {
 protected:
  FormatCli() : ScratchTest("kelvora_formats_") {}
  // The arguments go to a shell as they stand, so callers quote each path themselves and may pass
  // several options in one string. Error output is merged into the captured text; that is how the
  // warnings become visible, and it also means that stray diagnostics would spoil the JSON parsed
  // below.
  test::CommandResult run(const std::string &args) const {
    return test::runCommand(test::quoted(kTool) + " " + args + " 2>&1");
  }
};

// Four notes a beat apart on channel 0 (96 ticks a beat at 120 bpm, or 120 Hz
// ticks in XMI), the last ending at tick 384.
std::vector<SmfEvent> fourNotes() {
  // Each note-off stands before the note-on of the same tick, and the stable sorts below keep it
  // there.
  return {ch(0, 0x90, {60, 100}),   ch(96, 0x80, {60, 0}),    ch(96, 0x90, {62, 100}),
          ch(192, 0x80, {62, 0}),   ch(192, 0x90, {64, 100}), ch(288, 0x80, {64, 0}),
          ch(288, 0x90, {65, 100}), ch(384, 0x80, {65, 0})};
}

// Merges the extra events into the track of the four notes. A second track is written as given, so
// the caller must pass it in tick order.
std::vector<uint8_t> smfWith(std::vector<SmfEvent> extra, std::vector<SmfEvent> track2 = {}) {
  std::vector<SmfEvent> t = fourNotes();
  t.insert(t.end(), extra.begin(), extra.end());
  // Stability puts an extra event behind the notes of its tick, in the order given. A loopEnd at
  // 288 thus follows the note-on of key 65 at 288, yet the cases expect that note only after the
  // loop: a loop covers its start tick and stops short of its end tick.
  std::stable_sort(t.begin(), t.end(),
                   [](const SmfEvent &a, const SmfEvent &b) { return a.tick < b.tick; });
  if (track2.empty()) return writeSmf(smfOf({t}));
  return writeSmf(smfOf({t, track2}));
}

// The same notes in XMI, with FOR/NEXT controllers at the given ticks.
std::vector<uint8_t> xmiWith(std::vector<std::pair<uint32_t, std::vector<uint8_t>>> controls) {
  // The controls must come in ascending tick order, because the gaps are unsigned differences that
  // would wrap if time ran backwards. Just the first two bytes of each control are used, as
  // controller and value on channel 0.
  XmiSequence x;
  // 0x07A120 is 500000 microseconds a beat, which is 120 bpm.
  x.meta(0x51, {0x07, 0xA1, 0x20});
  uint32_t now = 0;
  size_t c = 0;
  // The fifth round, at tick 384, adds no note. It only emits controls that are still due and
  // waits out the last note; controls after 384 are left out.
  for (uint32_t beat = 0; beat <= 4; ++beat) {
    uint32_t tick = beat * 96;
    // Controls due at or before this beat go out first, so a FOR at tick 96 precedes the note at
    // 96. With controls at 96 and 288 the round for beat 1 waits 96, writes the controller, waits
    // 0 and then plays key 62.
    for (; c < controls.size() && controls[c].first <= tick; ++c) {
      x.wait(controls[c].first - now);
      now = controls[c].first;
      x.event(0xB0, {controls[c].second[0], controls[c].second[1]});
    }
    x.wait(tick - now);
    now = tick;
    // An XMI note carries its own length, here 96 ticks, so no note-off is written.
    if (beat < 4) x.note(0, static_cast<uint8_t>(std::vector<int>{60, 62, 64, 65}[beat]), 100, 96);
  }
  return test::xmiFile({x});
}

}  // namespace

// Each case is checked at three stages: what build prints, which loops info reads back from the
// built file, and which notes the player produces from it. A failure therefore shows whether
// recognition, storage or playback went wrong.
TEST_F(FormatCli, EveryLoopConventionAndEveryClash) {
  using Loops = std::vector<std::tuple<unsigned, unsigned, unsigned>>;  // start, end, count
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
    std::string args;
    // The name tells which convention was chosen, not that a loop came out of it: XMI FOR 1
    // reports cc116 with an empty loop list. Controllers 118/119 are also reported as cc116.
    std::string convention;  // as build --verbose names it
    // The count is the number of jumps back, so 1 means two passes and 0 means endless. An SMF
    // controller 116 with value 1 gives count 1, while XMI counts passes, so there FOR 2 gives
    // count 1 and FOR 1 gives no loop.
    Loops loops;
    // Ticks here run on through the repeats and differ from file ticks once a loop has jumped
    // back.
    std::vector<std::pair<unsigned, int>> notes;  // two passes: (tick of play time, key)
    double tickSeconds;
    std::string warning;  // a line build must print, if any
  };
  // The section is 288 - 96 = 192 ticks long. Its second pass starts at play time 288, and key 65,
  // at file tick 288, sounds at 288 + 192 = 480.
  const std::vector<std::pair<unsigned, int>> twice96to288 = {{0, 60},   {96, 62},  {192, 64},
                                                              {288, 62}, {384, 64}, {480, 65}};
  // Two jumps back give three passes, which moves key 65 to 288 + 2 * 192 = 672.
  const std::vector<std::pair<unsigned, int>> endless96to288 = {
      {0, 60}, {96, 62}, {192, 64}, {288, 62}, {384, 64}, {480, 62}, {576, 64}, {672, 65}};
  // Both are seconds per tick: half a second over 96 ticks for SMF, and 1/120 s for XMI, whatever
  // its tempo event says.
  const double beat = 0.5 / 96, xmiTick = 1.0 / 120;
  // The controller comes before the value and the channel last; the helper of the same name in the
  // next test takes the channel second.
  auto cc = [](uint32_t tick, uint8_t c, uint8_t v, uint8_t channel = 0) {
    return ch(tick, static_cast<uint8_t>(0xB0 | channel), {c, v});
  };
  // Markers and controller 111 carry no count, so those cases pass --loop-count; the 116/117 cases
  // take it from the file. In the nested case the inner loop adds 96 ticks to each outer pass, so
  // an outer pass lasts 288 + 96 = 384 ticks and key 65 sounds at 2 * 384 = 768. Controller 111 at
  // 96 runs to the end at 384, so its second pass starts at 384 and key 65 returns at 288 + 288 =
  // 576.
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
    // The input has no extension, so SMF and XMI can only be told apart by content. Both names are
    // reused, and each case overwrites the files of the one before.
    std::string in = write("in", c.file), out = path("out.kv");
    test::CommandResult b =
        run("build --verbose -o " + test::quoted(out) + " " + c.args + " " + test::quoted(in));
    // A failed ASSERT leaves the whole test, so the remaining cases do not run; without a built
    // file nothing below could be checked.
    ASSERT_EQ(b.status, 0) << b.out;
    // The newline belongs to the search, so a longer name that merely begins with the expected one
    // does not match.
    EXPECT_NE(b.out.find("block 0 loops by " + c.convention + "\n"), std::string::npos) << b.out;
    // With no warning expected, the word may not occur anywhere in the output, so an unforeseen
    // warning fails the case too.
    if (!c.warning.empty())
      EXPECT_NE(b.out.find("warning: " + in + ": " + c.warning + "\n"), std::string::npos) << b.out;
    else
      EXPECT_EQ(b.out.find("warning"), std::string::npos) << b.out;

    test::CommandResult info = run("info --json " + test::quoted(out));
    ASSERT_EQ(info.status, 0) << info.out;
    Loops loops;
    // Parsing throws if anything but JSON was printed, which includes text from the error output.
    nlohmann::json j = nlohmann::json::parse(info.out);
    for (const auto &l : j["blocks"][0]["loops"])
      loops.push_back({l["startTick"].get<unsigned>(), l["endTick"].get<unsigned>(),
                       l["count"].get<unsigned>()});
    // Sorted by start, end and count, because the order in which info lists nested loops is not
    // what is tested. The expected lists are written in that order.
    std::sort(loops.begin(), loops.end());
    EXPECT_EQ(loops, c.loops) << info.out;

    RenderOptions o;
    // This bears on the endless case, which jumps back twice and so gives three passes. Loops with
    // a count of 1 still give two.
    o.loops = 2;
    RenderResult r = renderImage(readFile(out), o);
    std::vector<std::pair<unsigned, int>> got;
    // Keeps the sounding note-ons of channel 0. A note-on with velocity 0 is a note-off, and the
    // channel 1 note in the two-track case is left out of the comparison.
    for (const MidiMessage &m : r.messages)
      if (m.bytes.size() == 3 && m.bytes[0] == 0x90 && m.bytes[2] != 0) {
        // Microseconds become ticks of the case's own format: in SMF 500000 us / 1e6 / (0.5 / 96)
        // is tick 96.
        double ticks = m.timeUsec / 1e6 / c.tickSeconds;
        got.push_back({static_cast<unsigned>(std::lround(ticks)), m.bytes[1]});
        // Rounding alone would hide a drift of almost half a tick, so the distance from the grid
        // is limited to 0.2 tick, about 1 ms in SMF.
        EXPECT_NEAR(ticks, std::round(ticks), 0.2) << "note " << got.size() << " off the grid";
      }
    EXPECT_EQ(got, c.notes);
  }
}

// The same parameter events are built under each --nrpn setting. The expected controller stream is
// not written out by hand but worked out from the source events by a small model of the keep and
// drop rules.
TEST_F(FormatCli, OwnNrpnsNeverReadAsLoopPointsAndReachTheSynthAsPromised) {
  // GS and XG NRPNs with MSB 0 and 1, with and without data-entry LSB. The
  // MSB-0 select on channel 3 followed by data entry 40 and the MSB-1 one on
  // channel 1 with data entry 40 and LSB 2 would read as a loop start and
  // its end, repeating ticks 96-288 twice.
  auto cc = [](uint32_t tick, uint8_t channel, uint8_t c, uint8_t v) {
    return ch(tick, static_cast<uint8_t>(0xB0 | channel), {c, v});
  };
  // Order within a tick carries meaning: 99 and 98 select a parameter, and the 6, 38 or 96 that
  // follows applies to the last one selected on that channel.
  std::vector<SmfEvent> params = {
      cc(48, 1, 99, 1),   cc(48, 1, 98, 8),     cc(48, 1, 6, 70),  // GS vibrato rate
      cc(96, 3, 99, 0),   cc(96, 3, 98, 5),     cc(96, 3, 6, 40),  cc(96, 3, 38, 3),
      cc(144, 2, 99, 1),  cc(144, 2, 98, 0x20), cc(144, 2, 6, 80), cc(144, 2, 38, 10),  // XG cutoff
      cc(200, 9, 99, 24), cc(200, 9, 98, 36),   cc(200, 9, 6, 60),  // GS drum pitch: MSB 24
      cc(220, 4, 101, 0), cc(220, 4, 100, 0),   cc(220, 4, 6, 12), cc(220, 4, 38, 0),  // RPN
      cc(250, 2, 96, 1),  // increment after the XG NRPN
      cc(288, 1, 99, 1),  cc(288, 1, 98, 9),    cc(288, 1, 6, 40), cc(288, 1, 38, 2)};
  // Must be kept in step with the list above. The select at tick 200 is absent because its MSB is
  // 24, and tick 220 because it selects an RPN.
  const std::vector<unsigned> mentioned = {48, 96, 144, 288};  // the selects with MSB 0 or 1
  // Data entry MSB and LSB (6, 38), increment and decrement (96, 97), and the NRPN and RPN selects
  // (98 to 101).
  auto isParameter = [](uint8_t c) { return c == 6 || c == 38 || (c >= 96 && c <= 101); };
  std::vector<SmfEvent> everyChannel, everyChannelParams;
  // Channels 0 to 4 and 9 are already used by the four notes and the parameter list, so a quiet
  // note on each of the others leaves no channel free. Channel 0 then is the lowest one without
  // parameter changes.
  for (uint8_t c = 5; c < 16; ++c)
    if (c != 9) {
      everyChannel.push_back(ch(10, static_cast<uint8_t>(0x90 | c), {30, 1}));
      everyChannel.push_back(ch(11, static_cast<uint8_t>(0x80 | c), {30, 0}));
    }
  everyChannelParams = everyChannel;
  // One RPN select on each channel takes away this last choice as well, so the build has to drop
  // the NRPNs although keeping them is the default.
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
    // A stable sort is essential: it keeps each select ahead of its data entry on the same tick.
    std::stable_sort(events.begin(), events.end(),
                     [](const SmfEvent &a, const SmfEvent &b) { return a.tick < b.tick; });
    std::string in = write("gs.mid", writeSmf(smfOf({events}))), out = path("out.kv");
    test::CommandResult b =
        run("build -o " + test::quoted(out) + " " + c.option + " " + test::quoted(in));
    ASSERT_EQ(b.status, 0) << b.out;
    // The notice is expected whether the NRPN is kept or dropped, and without --verbose.
    for (unsigned tick : mentioned)
      EXPECT_NE(b.out.find("(an NRPN select) at tick " + std::to_string(tick) + ", channel "),
                std::string::npos)
          << b.out;
    EXPECT_EQ(b.out.find("loop end of id"), std::string::npos) << b.out;

    RenderOptions o;
    // If some NRPN did act as a loop, the repeats would show up in the notes below.
    o.loops = 2;
    RenderResult r = renderImage(readFile(out), o);
    for (const LineDigest::Entry &l : r.lines.entries())
      EXPECT_EQ(l.line.find("loop"), std::string::npos) << l.line;
    // No loop jump: the four notes once, on time.
    std::vector<std::pair<unsigned, int>> notes;
    std::vector<std::tuple<unsigned, int, int, int>> got, want;  // tick, channel, controller, value
    for (const MidiMessage &m : r.messages) {
      // 96 ticks a beat at two beats a second make 192 ticks a second, so 1.5 s is tick 288.
      unsigned tick = static_cast<unsigned>(std::lround(m.timeUsec / 1e6 * 192));
      if (m.bytes.size() == 3 && m.bytes[0] == 0x90 && m.bytes[2] != 0)
        notes.push_back({tick, m.bytes[1]});
      // Taken from all channels, since the null selects go out on a channel other than that of the
      // NRPN.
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
    // Channels whose current selection is a dropped NRPN; data entry and increments there would
    // otherwise change whatever parameter was selected before.
    std::set<int> droppedChannels;
    for (const SmfEvent &e : ordered) {
      if (e.kind() != 0xB0 || !isParameter(e.data[0])) continue;
      int chn = e.channel(), ctl = e.data[0], v = e.data[1];
      bool select = ctl == 99 && v <= 1;
      // A new NRPN or RPN select ends the dropped state, and it has to do so before the same event
      // may start it again below. On channel 2 the select at 144 is dropped, and with it the
      // increment at 250, as nothing is selected in between.
      if (ctl == 99 || ctl == 100 || ctl == 101) droppedChannels.erase(chn);
      if (c.dropped) {
        if (select) droppedChannels.insert(chn);
        if (select || (droppedChannels.count(chn) && ctl != 100 && ctl != 101)) continue;
      }
      want.push_back({e.tick, chn, ctl, v});
      // The null select follows the MSB at once, ahead of the LSB. At tick 48 with spare channel 5
      // the order is 99=1 on channel 1, 99=127 and 98=127 on channel 5, then 98=8 on channel 1.
      if (select && c.spare >= 0) {
        want.push_back({e.tick, c.spare, 99, 127});
        want.push_back({e.tick, c.spare, 98, 127});
      }
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(FormatCli, InfoAndVerboseBuildSayWhatEachInputIs) {
  std::string xmi = write("music.bin", test::xmiEverySequence());
  std::string mus =
      write("level.mid", test::musEveryEvent());  // the name misleads: content decides
  test::CommandResult info = run("info " + test::quoted(xmi));
  ASSERT_EQ(info.status, 0) << info.out;
  // The whole text is compared, including the suggested command, whose output name is the input's
  // with the extension replaced by .kv.
  EXPECT_EQ(info.out,
            xmi + ": XMI, 3 sequences, input for kelvora build\n" +
                "  block 0: 1 track, division 60, loops by cc116, 3.350 s, tempo 120 bpm\n"
                "  block 1: 1 track, division 60, loops by none, 4.250 s, tempo 120 bpm\n"
                "  block 2: 1 track, division 60, loops by none, 0.050 s, tempo 120 bpm\n"
                "build it: kelvora build -o " +
                path("music.kv") + " " + xmi + "\n");
  test::CommandResult json = run("info --json " + test::quoted(mus));
  ASSERT_EQ(json.status, 0) << json.out;
  nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["input"], "MUS");
  // Ends the test before block 0 is read if the count is wrong.
  ASSERT_EQ(j["blocks"].size(), 1u);
  EXPECT_EQ(j["blocks"][0]["division"], 70);
  EXPECT_EQ(j["build"], "kelvora build -o " + path("level.kv") + " " + mus);

  // Blocks are numbered across the inputs in command-line order: the MUS file becomes block 0, and
  // the three XMI sequences, 0 to 2 on their own, become 1 to 3.
  test::CommandResult b = run("build --verbose -o " + test::quoted(path("out.kv")) + " " +
                              test::quoted(mus) + " " + test::quoted(xmi));
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(b.out, "kelvora: " + mus + ": MUS; block 0 loops by none\n" + "kelvora: " + xmi +
                       ": XMI, 3 sequences; block 1 loops by cc116, block 2 loops by none, block 3 "
                       "loops by none\n" +
                       "2 inputs -> " + path("out.kv") + ": 4 MIDI blocks, 336 bytes\n");
  EXPECT_EQ(inspectSequenceData(readFile(path("out.kv"))).blocks.size(), 4u);
}

// MUS, XMI and RIFF MIDI render directly, as their build renders: the
// reader is chosen by content, whatever the name says.
TEST_F(FormatCli, EveryInputFormatRendersDirectlyAsItsBuild) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  } cases[] = {{"level.mus", test::musEveryEvent()},
               {"music.bin", test::xmiEverySequence()},
               {"song.dat",
                test::rmiFile(writeSmf(smfOf({{ch(0, 0x90, {60, 100}), ch(96, 0x80, {60, 0})}})))}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = write(c.name, c.bytes), kv = path(c.name + ".kv");
    ASSERT_EQ(run("build -o " + test::quoted(kv) + " " + test::quoted(in)).status, 0);
    // The input is rendered without a build step, then the built file is rendered with the same
    // options. Equal bytes show that both routes yield the same block 0.
    test::CommandResult direct =
        run("render --block 0 -o " + test::quoted(path("direct.mid")) + " " + test::quoted(in));
    ASSERT_EQ(direct.status, 0) << direct.out;
    ASSERT_EQ(run("render --block 0 -o " + test::quoted(path("built.mid")) + " " + test::quoted(kv))
                  .status,
              0);
    EXPECT_EQ(readFile(path("direct.mid")), readFile(path("built.mid")));
  }
}

TEST_F(FormatCli, APlayedFormat2FileGivesABlockPerSequence) {
  Smf two = smfOf({{ch(0, 0x90, {60, 100}), ch(96, 0x80, {60, 0})},
                   {ch(0, 0x91, {64, 100}), ch(96, 0x81, {64, 0})}});
  // In format 2 the tracks are independent sequences, not parts of one song, so two tracks must
  // become two blocks.
  two.format = 2;
  Playable p = readPlayable(write("two.mid", writeSmf(two)));
  EXPECT_EQ(inspectSequenceData(p.image).blocks.size(), 2u);
}

// The warning applies when a tempo command precedes the play within the same song and the block
// sets a tempo at tick 0, which replaces the song's at once. A tempo at tick 48 leaves the song's
// in force until then, so it brings no warning.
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
    // The order of the inputs fixes the block numbers used in the scripts: own is block 0 and
    // later is block 1.
    BuildResult r = buildSequenceFiles({own, later}, script, {});
    std::vector<std::string> want;
    // The messages start with the full script path, so the scratch directory is put in front of
    // the expected text.
    for (const std::string &w : c.warnings) want.push_back(path("") + w);
    // The complete list is compared, so an empty expectation also rules out any other note.
    EXPECT_EQ(r.notes, want);
  }
}
