// The piano roll read back as XML: every note of the render at the x of its
// time and the y of its key, the loop and repeat marks at their ticks, block
// starts where the render's block changes, the volume curves' end values;
// the HTML page in a real browser; bad input refused with nothing written.
//
// What the render played is gathered here on its own, from a second session:
// the messages paired into notes, the repeat callback's jumps, and block
// starts seen in the slot's state (a new block index, or the tick clock
// going back with no loop jump).
#include <cairo.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "host/builder/build.h"
#include "host/builder/playable.h"
#include "host/formats/disasm.h"
#include "host/formats/inspect.h"
#include "host/formats/seqdata.h"
#include "host/formats/smf.h"
#include "host/outputs/fluid_out.h"
#include "host/outputs/roll.h"
#include "host/render/render.h"
#include "support/hostile.h"
#include "support/scratch.h"
#include "unit/test_build_support.h"

namespace kelvora::test {
namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora";
const std::string kCorpus = "/usr/share/games/openttd/baseset/openmsx/";

struct Note {
  uint64_t on = 0, off = 0;
  uint16_t port = 0;
  int channel = 0, key = 0;
};
struct Jump {
  uint64_t usec = 0;
  int kind = 0;
  bool repeat = false;
};
struct Start {
  uint64_t usec = 0;
  int block = 0;
};
struct Played {
  std::vector<Note> notes;
  std::vector<Jump> jumps;
  std::vector<Start> blocks;
  uint64_t duration = 0;
};

// The render once more, watched from outside the roll's code.
Played play(const std::vector<uint8_t> &image, const host::RenderOptions &options) {
  Played p;
  host::Session s(image, options);
  bool loopJumped = false;
  s.driver().onRepeat = [&](size_t, const RepeatInfo &info, bool repeat) {
    p.jumps.push_back({s.nowUsec(), info.kind, repeat});
    if (info.kind == 0 && repeat) loopJumped = true;
  };
  std::map<std::tuple<int, int, int>, std::vector<size_t>> open;
  auto take = [&] {
    for (const host::MidiMessage &m : s.take()) {
      if (m.exclusive()) continue;
      int kind = m.bytes[0] & 0xF0, channel = m.bytes[0] & 0x0F;
      int d1 = m.bytes[1], d2 = m.bytes.size() > 2 ? m.bytes[2] : 0;
      if (kind == 0x90 && d2 > 0) {
        open[{m.port, channel, d1}].push_back(p.notes.size());
        p.notes.push_back({m.timeUsec, 0, m.port, channel, d1});
      } else if (kind == 0x80 || kind == 0x90 || (kind == 0xB0 && (d1 == 120 || d1 == 123))) {
        for (auto &[k, list] : open)
          if (std::get<0>(k) == m.port && std::get<1>(k) == channel &&
              (kind == 0xB0 || std::get<2>(k) == d1)) {
            for (size_t i : list) p.notes[i].off = m.timeUsec;
            list.clear();
          }
      }
    }
  };
  s.start();
  MidiEnv &env = s.driver().env(0);
  int32_t block = -1;
  uint32_t tick = 0;
  auto watch = [&] {
    bool playing = (env.flags & MIDI_PLAYING) != 0;
    if (playing && (env.selectedMidi != block || (env.currentTick < tick && !loopJumped)))
      p.blocks.push_back({s.nowUsec(), env.selectedMidi});
    block = env.selectedMidi;
    tick = env.currentTick;
    loopJumped = false;
  };
  watch();
  take();
  while (s.step()) {
    watch();
    take();
  }
  take();
  p.duration = s.endUsec();
  for (auto &[k, list] : open)
    for (size_t i : list) p.notes[i].off = p.duration;
  return p;
}

// The SVG's elements by tag and class, in document order.
struct Svg {
  tinyxml2::XMLDocument doc;
  const tinyxml2::XMLElement *root = nullptr;
  std::map<std::string, std::vector<const tinyxml2::XMLElement *>> byClass;

  explicit Svg(const std::string &text) {
    EXPECT_EQ(doc.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS) << doc.ErrorStr();
    root = doc.RootElement();
    if (root != nullptr) collect(root);
  }
  void collect(const tinyxml2::XMLElement *e) {
    if (const char *c = e->Attribute("class"))
      byClass[std::string(e->Name()) + "." + c].push_back(e);
    for (auto *k = e->FirstChildElement(); k != nullptr; k = k->NextSiblingElement()) collect(k);
  }
  const std::vector<const tinyxml2::XMLElement *> &all(const std::string &key) {
    return byClass[key];
  }
  double scale(const char *name) const { return root->DoubleAttribute(name); }
  double x(uint64_t usec) const {
    return scale("data-left") +
           (static_cast<double>(usec) / 1e6 - scale("data-from")) * scale("data-px-per-second");
  }
  double keyY(int channel, int key) const {
    if (channel == 9)
      return scale("data-drum-top") + (scale("data-drum-high") - key) * scale("data-drum-row");
    return scale("data-key-top") + (scale("data-key-high") - key) * scale("data-row");
  }
  double volumeY(int value) const {
    return scale("data-volume-top") + scale("data-volume-height") -
           scale("data-volume-height") * value / scale("data-volume-full");
  }
};

uint64_t usecOf(const tinyxml2::XMLElement *e, const char *name = "data-usec") {
  return e->Unsigned64Attribute(name);
}

// Every note of the render is one note element at its time and key.
void expectNotes(Svg &svg, const Played &p) {
  const auto &rects = svg.all("rect.note");
  ASSERT_EQ(rects.size(), p.notes.size());
  std::vector<Note> want = p.notes;
  auto order = [](const Note &a, const Note &b) {
    return std::tie(a.on, a.port, a.channel, a.key, a.off) <
           std::tie(b.on, b.port, b.channel, b.key, b.off);
  };
  std::sort(want.begin(), want.end(), order);
  std::vector<std::pair<Note, const tinyxml2::XMLElement *>> got;
  for (const auto *r : rects)
    got.push_back({{usecOf(r, "data-on"), usecOf(r, "data-off"),
                    static_cast<uint16_t>(r->IntAttribute("data-port")), r->IntAttribute("data-ch"),
                    r->IntAttribute("data-key")},
                   r});
  std::sort(got.begin(), got.end(),
            [&](const auto &a, const auto &b) { return order(a.first, b.first); });
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("note " + std::to_string(i) + ": key " + std::to_string(want[i].key) + " ch " +
                 std::to_string(want[i].channel) + " at " + std::to_string(want[i].on) + " us");
    const Note &g = got[i].first;
    ASSERT_EQ(g.on, want[i].on);
    EXPECT_EQ(g.off, want[i].off);
    EXPECT_EQ(g.key, want[i].key);
    EXPECT_EQ(g.channel, want[i].channel);
    EXPECT_NEAR(got[i].second->DoubleAttribute("x"), svg.x(want[i].on), 1.0);
    EXPECT_NEAR(got[i].second->DoubleAttribute("x") + got[i].second->DoubleAttribute("width"),
                svg.x(want[i].off), 1.0);
    EXPECT_NEAR(got[i].second->DoubleAttribute("y"), svg.keyY(want[i].channel, want[i].key), 1.0);
  }
}

// Loop and song repeat marks at the ticks of the repeat callback's answers.
void expectMarks(Svg &svg, const Played &p) {
  const char *cls[2][2] = {{"line.loop-let-go", "line.loop"},
                           {"line.repeat-let-go", "line.repeat"}};
  for (int kind = 0; kind < 2; ++kind)
    for (int repeat = 0; repeat < 2; ++repeat) {
      SCOPED_TRACE(cls[kind][repeat]);
      std::vector<uint64_t> want;
      for (const Jump &j : p.jumps)
        if (j.kind == kind && j.repeat == (repeat == 1)) want.push_back(j.usec);
      const auto &lines = svg.all(cls[kind][repeat]);
      ASSERT_EQ(lines.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(usecOf(lines[i]), want[i]);
        EXPECT_NEAR(lines[i]->DoubleAttribute("x1"), svg.x(want[i]), 1.0);
      }
    }
}

void expectBlocks(Svg &svg, const Played &p) {
  const auto &lines = svg.all("line.block");
  ASSERT_EQ(lines.size(), p.blocks.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("block start " + std::to_string(i));
    EXPECT_EQ(lines[i]->IntAttribute("data-index"), p.blocks[i].block);
    EXPECT_EQ(usecOf(lines[i]), p.blocks[i].usec);
    EXPECT_NEAR(lines[i]->DoubleAttribute("x1"), svg.x(p.blocks[i].usec), 1.0);
  }
}

const tinyxml2::XMLElement *curve(Svg &svg, int channel) {
  for (const auto *c : svg.all("polyline.curve"))
    if (c->IntAttribute("data-channel") == channel) return c;
  return nullptr;
}

// The curve's last (time, value), from its data and from where it is drawn.
std::pair<uint64_t, int> lastPoint(Svg &svg, const tinyxml2::XMLElement *c) {
  std::string values = c->Attribute("data-values");
  std::string last = values.substr(values.rfind(' ') + 1);
  size_t colon = last.find(':');
  uint64_t usec = std::stoull(last.substr(0, colon));
  int value = std::stoi(last.substr(colon + 1));
  std::string points = c->Attribute("points");
  std::string end = points.substr(points.rfind(' ') + 1);
  EXPECT_NEAR(std::stod(end.substr(end.find(',') + 1)), svg.volumeY(value), 0.5);
  return {usec, value};
}

// The song's commands as they ran, from the drawing.
std::vector<std::string> commandsOf(Svg &svg) {
  std::vector<std::string> out;
  for (const auto *c : svg.all("rect.command")) out.emplace_back(c->Attribute("data-text"));
  return out;
}

// A melody with a loop from beat 2 to beat 4 at 120 bpm (1 s to 2 s), a
// note struck before the loop end that sounds over it, a soft note, a drum
// and a channel volume.
host::Smf fixtureSmf() {
  using host::kMetaMarker;
  using host::kMetaTempo;
  return smfOf({{meta(0, kMetaTempo, {0x07, 0xA1, 0x20}), ch(0, 0xB0, {7, 100}),
                 ch(0, 0x90, {60, 100}), ch(96, 0x80, {60, 0}), ch(96, 0x91, {64, 30}),
                 ch(150, 0x81, {64, 0}), text(192, kMetaMarker, "loopStart"),
                 ch(192, 0x90, {67, 90}), ch(192, 0x99, {36, 120}), ch(200, 0x89, {36, 0}),
                 ch(288, 0x80, {67, 0}), ch(336, 0x91, {72, 80}), text(384, kMetaMarker, "loopEnd"),
                 ch(400, 0x81, {72, 0}), ch(400, 0x90, {62, 100}), ch(480, 0x80, {62, 0})}});
}

class Roll : public ScratchTest {
 protected:
  Roll() : ScratchTest("kelvora_roll_") {}
  void SetUp() override { fixture_ = write("fixture.mid", host::writeSmf(fixtureSmf())); }

  std::string fixture_;
};

TEST_F(Roll, FixtureBlockDrawsEveryNoteMarkAndCurveWhereTheRenderHasThem) {
  std::vector<uint8_t> image = host::readPlayable(fixture_).image;
  host::RenderOptions o;  // block 0, endless loop followed twice
  Played p = play(image, o);
  host::RollScene scene = host::buildRollScene(image, o);
  Svg svg(host::rollSvg(host::drawRoll(scene, {})));
  ASSERT_NE(svg.root, nullptr);

  expectNotes(svg, p);
  expectMarks(svg, p);
  expectBlocks(svg, p);
  // Three passes of 1 s: jumps back at 2 s and 3 s, let go at 4 s, each
  // within a tick interval (the library's ticks are 5208.3 us here).
  const auto &loops = svg.all("line.loop");
  ASSERT_EQ(loops.size(), 2u);
  EXPECT_NEAR(static_cast<double>(usecOf(loops[0])), 2e6, 6000);
  EXPECT_NEAR(static_cast<double>(usecOf(loops[1])), 3e6, 6000);
  EXPECT_EQ(loops[1]->IntAttribute("data-repeat"), 2);
  EXPECT_EQ(loops[0]->IntAttribute("data-target"), 192 * 1);  // tick of the loop start
  ASSERT_EQ(svg.all("line.loop-let-go").size(), 1u);
  EXPECT_NEAR(static_cast<double>(usecOf(svg.all("line.loop-let-go")[0])), 4e6, 6000);
  // The held note 72 is the one warned about, on both jumps.
  int warned = 0;
  for (const auto *r : svg.all("rect.note"))
    if (r->Attribute("data-warning") != nullptr) {
      ++warned;
      EXPECT_EQ(r->IntAttribute("data-key"), 72);
      EXPECT_EQ(r->IntAttribute("data-ch"), 1);
    }
  EXPECT_EQ(warned, 2);
  ASSERT_EQ(svg.all("text.warning-text").size(), 1u);
  EXPECT_NE(std::string(svg.all("text.warning-text")[0]->GetText()).find("note 72 on channel 1"),
            std::string::npos);
  // Bars of 4 beats from the tempo map: bar 1 at 0, bar 2 at 2 s (the loop
  // end), and again after each jump from the loop start's beat.
  const auto &bars = svg.all("line.bar");
  ASSERT_FALSE(bars.empty());
  EXPECT_EQ(usecOf(bars[0]), 0u);
  EXPECT_EQ(bars[0]->IntAttribute("data-number"), 1);
  std::vector<std::pair<uint64_t, int>> barTimes;
  for (const auto *b : bars) barTimes.emplace_back(usecOf(b), b->IntAttribute("data-number"));
  std::vector<std::pair<uint64_t, int>> wantBars{{0, 1}};
  for (const Jump &j : p.jumps) wantBars.emplace_back(j.usec, 2);
  EXPECT_EQ(barTimes, wantBars);
  // The channel volume as sent at full master volume, from the first tick on.
  auto [usec, value] = lastPoint(svg, curve(svg, 0));
  EXPECT_EQ(value, 100);
  EXPECT_EQ(usec, o.intervalUsec);
}

TEST_F(Roll, FadeOutCurvesEndAtSilenceAndZoomKeepsTheScale) {
  std::vector<uint8_t> image = host::readPlayable(fixture_).image;
  host::RenderOptions o;
  o.maxSeconds = 3.5;
  o.fadeOutSeconds = 1;
  host::RollScene scene = host::buildRollScene(image, o);
  Svg svg(host::rollSvg(host::drawRoll(scene, {})));
  auto master = lastPoint(svg, curve(svg, -1));
  EXPECT_EQ(master.second, 0);
  // The fade-out's level is 128 x (time left) / (fade length): it reaches 0
  // at the first tick with less than 1/128 of the fade left.
  uint64_t silent = 0;
  while (128 * (3500000 - silent) >= 1000000) silent += o.intervalUsec;
  EXPECT_EQ(master.first, silent);
  EXPECT_EQ(lastPoint(svg, curve(svg, 0)).second, 0);
  // Zoomed to 1.5 s - 2.5 s at 1000 px: only the notes that sound then,
  // at the zoomed scale.
  Played p = play(image, o);
  host::RollView v;
  v.width = 1000;
  v.from = 1.5;
  v.to = 2.5;
  Svg zoom(host::rollSvg(host::drawRoll(scene, v)));
  size_t inside = 0;
  for (const Note &n : p.notes)
    if (n.off >= 1500000 && n.on <= 2500000) ++inside;
  EXPECT_EQ(zoom.all("rect.note").size(), inside);
  EXPECT_NEAR(zoom.x(2500000) - zoom.x(1500000), 1000 - 72 - 24, 0.5);
  ASSERT_EQ(zoom.all("line.loop").size(), 1u);
  EXPECT_NEAR(zoom.all("line.loop")[0]->DoubleAttribute("x1"),
              zoom.x(usecOf(zoom.all("line.loop")[0])), 1.0);
}

TEST_F(Roll, ExampleSongShowsItsBlocksRepeatsLoopsAndFadeIn) {
  if (!fs::exists(kCorpus + "coconut_run2.mid") || !midoAvailable())
    GTEST_SKIP() << "the example's music (openttd-openmsx) or python3-mido is not installed";
  std::string looped = path("coconut_run2_looped.mid"), kv = path("example.kv");
  CommandResult r =
      runCommand("/usr/bin/python3 " +
                 test::quoted(std::string(KELVORA_SOURCE_DIR) + "/examples/add_loop_points.py") +
                 " " + kCorpus + "coconut_run2.mid " + test::quoted(looped) + " 32 64 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  r = runCommand(test::quoted(kTool) + " build -o " + test::quoted(kv) + " --song " +
                 test::quoted(std::string(KELVORA_SOURCE_DIR) + "/examples/example.song") + " " +
                 kCorpus + "5432gone_redfarn.mid " + test::quoted(looped) + " " + kCorpus +
                 "ttsong_iii_imuh3.mid 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<uint8_t> image = host::readFile(kv);
  host::RenderOptions o;
  o.target = host::RenderTarget::Song;
  Played p = play(image, o);
  host::RollScene scene = host::buildRollScene(image, o);
  Svg svg(host::rollSvg(host::drawRoll(scene, {})));

  expectNotes(svg, p);
  expectMarks(svg, p);
  expectBlocks(svg, p);
  // The song: 0, then 1 twice (its endless loop followed twice each
  // time, and one song repeat), then 2.
  std::vector<int> order;
  for (const Start &s : p.blocks) order.push_back(s.block);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 1, 2}));
  EXPECT_EQ(svg.all("line.loop").size(), 4u);
  EXPECT_EQ(svg.all("line.repeat").size(), 1u);
  // Block 2 fades in from 0 to 112 over fade-length 60: 6000 song ticks of
  // 1 ms, the volume 112 - 112 x (ticks left) / 6000 truncated, so it
  // reaches 112 with fewer than 6000 / 112 ticks left.
  auto [usec, value] = lastPoint(svg, curve(svg, -1));
  EXPECT_EQ(value, 112);
  uint64_t left = 6000;
  while (112 * left / 6000 != 0) --left;
  EXPECT_EQ(usec, p.blocks.back().usec + (6000 - left) * 1000);
  // The song's commands, in the order they ran.
  EXPECT_EQ(commandsOf(svg),
            (std::vector<std::string>{"volume 112", "pan 40", "play 0", "pan 64", "play 1",
                                      "repeat 1 to 000c", "play 1", "repeat 1 to 000c", "volume 0",
                                      "fade-length 60", "fade 112", "play 2", "end"}));
}

TEST_F(Roll, SongPathFollowsEndlessRepeatsAndPlaysThatDoNotStart) {
  // play 0; repeat forever back to the start; play 9 (no such block); end.
  host::BuiltBlock b = host::buildBlock(smfOf({{ch(0, 0x90, {60, 100}), ch(96, 0x80, {60, 0})}}),
                                        host::BuildOptions{}, "one");
  std::vector<uint8_t> song = {0xA0, 0x00, 0x00, 0xA0, 0x11, 0x00, 0xA1, 0x00,
                               0x00, 0xA0, 0x00, 0x09, 0xA0, 0x7F, 0x7F};
  std::vector<uint8_t> image = host::writeSequenceData({b.spec}, {{song, true}}).bytes;
  host::RenderOptions o;
  o.target = host::RenderTarget::Song;
  o.loops = 2;
  Played p = play(image, o);
  Svg svg(host::rollSvg(host::drawRoll(host::buildRollScene(image, o), {})));
  expectNotes(svg, p);
  expectMarks(svg, p);
  expectBlocks(svg, p);
  ASSERT_EQ(p.blocks.size(), 3u);
  EXPECT_EQ(svg.all("line.repeat").size(), 2u);
  ASSERT_EQ(svg.all("line.repeat-let-go").size(), 1u);
  EXPECT_EQ(svg.all("line.repeat")[1]->IntAttribute("data-repeat"), 2);
  EXPECT_EQ(commandsOf(svg), (std::vector<std::string>{
                                 "play 0", "repeat 0 to 0000", "play 0", "repeat 0 to 0000",
                                 "play 0", "repeat 0 to 0000", "play 9 (does not start)", "end"}));
}

// Bar lines and labels: read from the SVG as (time, number, landed).
struct BarLine {
  uint64_t usec;
  int number;
  bool landed;
  bool operator==(const BarLine &) const = default;
};
std::vector<BarLine> barsOf(Svg &svg) {
  std::vector<BarLine> out;
  for (const auto *b : svg.all("line.bar"))
    out.push_back(
        {usecOf(b), b->IntAttribute("data-number"), b->Attribute("data-landed") != nullptr});
  return out;
}

// A text element's own text (after its title).
std::string ownText(const tinyxml2::XMLElement *e) {
  for (const auto *n = e->FirstChild(); n != nullptr; n = n->NextSibling())
    if (n->ToText() != nullptr) return n->Value();
  return {};
}

// No label within the width of the one before it (8 px digits are under 5
// px wide; the jump sign counts as three).
void expectLabelsApart(Svg &svg) {
  const tinyxml2::XMLElement *last = nullptr;
  for (const auto *t : svg.all("text.bar-label")) {
    if (last != nullptr) {
      EXPECT_GE(t->DoubleAttribute("x") - last->DoubleAttribute("x"),
                5.0 * static_cast<double>(ownText(last).size()))
          << ownText(last) << " then " << ownText(t);
    }
    last = t;
  }
}

TEST_F(Roll, BarsComeFromTheDefaultsTheFilesSignaturesAndWhereAJumpLands) {
  // No tempo event: 120 bpm. A time signature of 3/4, which the build drops
  // unless told to keep it; the roll still draws its bars from the file.
  using host::kMetaTempo;
  host::Smf waltz =
      smfOf({{meta(0, 0x58, {3, 2, 24, 8}), ch(0, 0x90, {60, 100}), ch(288 * 4, 0x80, {60, 0})}});
  std::string file = write("waltz.mid", host::writeSmf(waltz)), out = path("waltz.svg");
  CommandResult r = runCommand(test::quoted(kTool) + " roll " + test::quoted(file) +
                               " --block 0 -o " + test::quoted(out) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream in(out);
  Svg fromFile(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // Bars of 1.5 s from the command, which reads the signature from the file;
  // of 2 s (4/4) from the data alone.
  EXPECT_EQ(barsOf(fromFile), (std::vector<BarLine>{{0, 1, false},
                                                    {1500000, 2, false},
                                                    {3000000, 3, false},
                                                    {4500000, 4, false},
                                                    {6000000, 5, false}}));
  Svg fromData(host::rollSvg(host::drawRoll(
      host::buildRollScene(host::readPlayable(file).image, host::RenderOptions{}), {})));
  EXPECT_EQ(barsOf(fromData),
            (std::vector<BarLine>{
                {0, 1, false}, {2000000, 2, false}, {4000000, 3, false}, {6000000, 4, false}}));

  // A loop from bar 2 to bar 4: at each jump the clock crosses bar 4 and
  // lands on bar 2 in one call, and that place holds bar 2 alone.
  host::Smf looped = smfOf(
      {{meta(0, kMetaTempo, {0x07, 0xA1, 0x20}), ch(0, 0x90, {60, 100}), ch(96, 0x80, {60, 0}),
        text(384, host::kMetaMarker, "loopStart"), ch(384, 0x90, {62, 100}),
        ch(1100, 0x80, {62, 0}), text(1152, host::kMetaMarker, "loopEnd"),
        ch(1152, 0x90, {64, 100}), ch(1500, 0x80, {64, 0})}});
  std::vector<uint8_t> image =
      host::readPlayable(write("looped.mid", host::writeSmf(looped))).image;
  host::RenderOptions o;  // the endless loop followed twice
  host::RollScene scene = host::buildRollScene(image, o);
  Svg svg(host::rollSvg(host::drawRoll(scene, {})));
  std::vector<BarLine> bars = barsOf(svg);
  std::vector<uint64_t> jumps;
  for (const host::RollMark &m : scene.marks)
    if (m.kind == host::RollMarkKind::LoopRepeat) jumps.push_back(m.usec);
  ASSERT_EQ(jumps.size(), 2u);
  for (uint64_t j : jumps) {
    SCOPED_TRACE("jump at " + std::to_string(j));
    auto at = std::find_if(bars.begin(), bars.end(), [&](const BarLine &b) { return b.usec == j; });
    ASSERT_NE(at, bars.end());
    EXPECT_EQ(*at, (BarLine{j, 2, true}));
    EXPECT_EQ(
        std::count_if(bars.begin(), bars.end(), [&](const BarLine &b) { return b.usec == j; }), 1);
  }
  expectLabelsApart(svg);
  bool landedLabel = false;
  for (const auto *t : svg.all("text.bar-label"))
    landedLabel = landedLabel || ownText(t) == "\u21b62";
  EXPECT_TRUE(landedLabel);
  // Squeezed to the narrowest picture, the labels still keep apart.
  host::RollView narrow;
  narrow.width = 400;
  Svg small(host::rollSvg(host::drawRoll(scene, narrow)));
  expectLabelsApart(small);
}

TEST_F(Roll, TheSvgIsWellFormedWhateverTheNameHolds) {
  // ESC sequences, a C0 control, invalid UTF-8 and the XML specials.
  std::string name = std::string("a\x1b[31m\x01\xff\xc3<&\"b.mid");
  std::string file = path(name), out = path("named.svg");
  fs::copy_file(fixture_, file);
  CommandResult r = runCommand(test::quoted(kTool) + " roll " + test::quoted(file) +
                               " --block 0 -o " + test::quoted(out) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Svg svg(text);
  ASSERT_NE(svg.root, nullptr);
  const char *title = svg.root->FirstChildElement("title")->GetText();
  EXPECT_NE(std::string(title).find("a\\x1b[31m\\x01\\xff\\xc3<&\"b.mid"), std::string::npos)
      << title;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\xff'), std::string::npos);
}

// CIE Lab (D65) of an sRGB colour written as #rrggbb.
std::array<double, 3> labOf(const std::string &hex) {
  auto channel = [&](size_t at) {
    double u = std::stoi(hex.substr(at, 2), nullptr, 16) / 255.0;
    return u <= 0.04045 ? u / 12.92 : std::pow((u + 0.055) / 1.055, 2.4);
  };
  double r = channel(1), g = channel(3), b = channel(5);
  double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}
double deltaE(const std::string &a, const std::string &b) {
  auto p = labOf(a), q = labOf(b);
  return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
}

TEST_F(Roll, NotesReadByInstrumentDrumNameAndColoursThatStayApart) {
  // One loud note on each of the 16 channels, a soft one on channel 0, the
  // programs of channels 0 and 1, three drums; no loop, one block.
  std::vector<host::SmfEvent> t{ch(0, 0xC0, {0}), ch(0, 0xC1, {40}), ch(48, 0xC1, {48})};
  for (uint8_t c = 0; c < 16; ++c) {
    t.push_back(
        ch(0, static_cast<uint8_t>(0x90 | c), {static_cast<uint8_t>(c == 9 ? 36 : 60 + c), 127}));
    t.push_back(
        ch(96, static_cast<uint8_t>(0x80 | c), {static_cast<uint8_t>(c == 9 ? 36 : 60 + c), 0}));
  }
  for (uint8_t k : {38, 42})
    t.push_back(ch(120, 0x99, {k, 100})), t.push_back(ch(130, 0x89, {k, 0}));
  t.push_back(ch(192, 0x90, {50, 1}));
  t.push_back(ch(288, 0x80, {50, 0}));
  std::stable_sort(t.begin(), t.end(),
                   [](const auto &a, const auto &b) { return a.tick < b.tick; });
  std::vector<uint8_t> image =
      host::readPlayable(write("all.mid", host::writeSmf(smfOf({t})))).image;
  Svg svg(host::rollSvg(host::drawRoll(host::buildRollScene(image, {}), {})));
  ASSERT_NE(svg.root, nullptr);

  std::vector<std::string> legend;
  for (const auto *e : svg.all("text.legend")) legend.push_back(ownText(e));
  EXPECT_NE(std::find(legend.begin(), legend.end(), "ch 0: Acoustic Grand Piano"), legend.end());
  EXPECT_NE(std::find(legend.begin(), legend.end(), "ch 1: Violin, String Ensemble 1"),
            legend.end());
  std::map<int, std::string> drums;
  for (const auto *e : svg.all("text.drum-name")) {
    drums[e->IntAttribute("data-key")] = ownText(e);
    EXPECT_NEAR(e->DoubleAttribute("y"),
                svg.keyY(9, e->IntAttribute("data-key")) + svg.scale("data-drum-row"), 0.5);
  }
  EXPECT_EQ(drums, (std::map<int, std::string>{{36, "kick"}, {38, "snare"}, {42, "closed hat"}}));

  // Loud notes in their channel's full colour, every two far apart; the
  // softest note still well off white.
  std::map<int, std::string> colour;
  std::string soft;
  for (const auto *r : svg.all("rect.note")) {
    if (r->IntAttribute("data-vel") == 127)
      colour[r->IntAttribute("data-ch")] = r->Attribute("fill");
    if (r->IntAttribute("data-vel") == 1) soft = r->Attribute("fill");
  }
  ASSERT_EQ(colour.size(), 16u);
  for (const auto &[a, ca] : colour)
    for (const auto &[b, cb] : colour)
      if (a < b) {
        EXPECT_GE(deltaE(ca, cb), 30) << "channels " << a << " and " << b;
      }
  ASSERT_FALSE(soft.empty());
  EXPECT_GE(deltaE(soft, "#ffffff"), 20) << soft;

  // A keyboard at the left: every key of the lane, black ones black, and
  // every C named.
  int low = svg.root->IntAttribute("data-key-low"), high = svg.root->IntAttribute("data-key-high");
  std::map<int, bool> keys;
  for (const auto *k : svg.all("rect.key")) {
    keys[k->IntAttribute("data-key")] = std::string(k->Attribute("fill")) == "#222222";
    EXPECT_NEAR(k->DoubleAttribute("y"), svg.keyY(0, k->IntAttribute("data-key")), 0.5);
  }
  std::vector<std::string> names, wantNames;
  for (const auto *e : svg.all("text.key-name")) names.push_back(ownText(e));
  for (int k = low; k <= high; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    ASSERT_EQ(keys.count(k), 1u);
    int n = k % 12;
    EXPECT_EQ(keys[k], n == 1 || n == 3 || n == 6 || n == 8 || n == 10);
    if (n == 0) wantNames.push_back("C" + std::to_string(k / 12 - 1));
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(high - low + 1));
  EXPECT_EQ(names, wantNames);
  EXPECT_FALSE(names.empty());

  // A plain file: no lane for blocks, song or loops, and the keys higher up.
  std::vector<std::string> plainLanes;
  for (const auto *e : svg.all("text.lane")) plainLanes.push_back(ownText(e));
  EXPECT_EQ(plainLanes, (std::vector<std::string>{"volume", "drums"}));
  EXPECT_LT(svg.scale("data-key-top"), 100);
  std::vector<uint8_t> looped = host::readPlayable(fixture_).image;
  Svg withLoops(host::rollSvg(host::drawRoll(host::buildRollScene(looped, {}), {})));
  std::vector<std::string> lanes;
  for (const auto *e : withLoops.all("text.lane")) lanes.push_back(ownText(e));
  EXPECT_EQ(lanes, (std::vector<std::string>{"loops", "volume", "drums"}));
}

// Every key of every channel struck, then held through an endless loop of
// one tick: the lint warns of each held note at each jump.
std::vector<uint8_t> heldThroughOneTickLoops() {
  host::BlockSpec b;
  std::vector<uint8_t> &e = b.events;
  for (uint8_t c = 0; c < 16; ++c)
    for (uint8_t k = 0; k < 128; ++k) e.insert(e.end(), {0x00, uint8_t(0x90 | c), k, 100});
  e.insert(e.end(), {0x01, 0xB0, 99, 0, 0x00, 0xB0, 6, 1});                     // loop start
  e.insert(e.end(), {0x01, 0xB0, 99, 1, 0x00, 0xB0, 6, 1, 0x00, 0xB0, 38, 0});  // end, endless
  for (uint8_t c = 0; c < 16; ++c)
    for (uint8_t k = 0; k < 128; ++k) e.insert(e.end(), {0x00, uint8_t(0x80 | c), k, 0});
  e.insert(e.end(), {0x01, 0xFF, 0x2F, 0});
  host::ImageOptions o;
  o.songChunk = false;
  return host::writeSequenceData({b}, {}, o).bytes;
}

// The SVG as it is written, piece by piece: its size, its notes and the
// line that says what was left out.
struct Written {
  size_t bytes = 0, notes = 0, pieces = 0, largestPiece = 0;
  bool leftOut = false;
};
Written writtenSvg(const host::Drawing &d) {
  Written w;
  std::string tail;  // so that a word split over two pieces is found
  host::writeRollSvg(d, [&](std::string_view piece) {
    w.bytes += piece.size();
    ++w.pieces;
    w.largestPiece = std::max(w.largestPiece, piece.size());
    std::string text = tail + std::string(piece);
    for (size_t at = text.find("class=\"note\""); at != std::string::npos;
         at = text.find("class=\"note\"", at + 1))
      if (at + 12 > tail.size()) ++w.notes;  // not one counted in the piece before
    w.leftOut = w.leftOut || text.find("class=\"left-out\"") != std::string::npos;
    tail = text.substr(text.size() - std::min<size_t>(text.size(), 32));
  });
  return w;
}

TEST(RollBounds, ADenseEndlessBlockStopsAtTheBoundAndSaysSo) {
  std::vector<uint8_t> image = kelvora::test::denseEndlessBlock();
  ASSERT_LT(image.size(), 200u);
  host::RenderOptions o;  // the default cut: an hour
  o.loops = 4000000000u;
  host::RollScene scene = host::buildRollScene(image, o);
  EXPECT_EQ(scene.notes.size(), host::kMostRollNotes);
  EXPECT_TRUE(scene.partial);
  ASSERT_NE(scene.leftOut.find("nothing drawn past "), std::string::npos) << scene.leftOut;
  EXPECT_NE(scene.leftOut.find(host::seconds(scene.durationUsec)), std::string::npos)
      << scene.leftOut;
  EXPECT_LT(scene.durationUsec, 60000000u);
  // Written a piece at a time, every note in it.
  host::Drawing d = host::drawRoll(scene, {});
  Written w = writtenSvg(d);
  EXPECT_EQ(w.notes, scene.notes.size());
  EXPECT_TRUE(w.leftOut);
  EXPECT_LT(w.largestPiece, 128u * 1024);

  // A view that ends early is rendered only that far.
  host::RollScene early = host::buildRollScene(image, o, {}, 20000);
  EXPECT_TRUE(early.partial);
  EXPECT_TRUE(early.leftOut.empty());
  EXPECT_GE(early.durationUsec, 20000u);
  EXPECT_LT(early.durationUsec, 21000u);
  EXPECT_LT(early.notes.size(), scene.notes.size());
}

TEST_F(Roll, TheLibrarysRepeatedLinesAreSaidOnceWithTheirCount) {
  // The dense block meets the call's event bound on every call: one line
  // of each distinct text, with its count, as render says them.
  std::string kv = write("dense.kv", kelvora::test::denseEndlessBlock());
  CommandResult r = runCommand(test::quoted(kTool) + " roll " + test::quoted(kv) +
                               " --block 0 --loops 4000000000 --to 0.05 -o " +
                               test::quoted(path("dense.svg")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::set<std::string> seen;
  size_t boundLines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("events in one call") == std::string::npos) continue;
    ++boundLines;
    EXPECT_NE(line.find(" times)"), std::string::npos) << line;
    EXPECT_TRUE(seen.insert(line.substr(line.find(": tickMidi"))).second) << r.out;
  }
  EXPECT_GE(boundLines, 1u) << r.out;
  EXPECT_LE(boundLines, 2u) << r.out;
}

TEST(RollBounds, NotesHeldThroughManyJumpsAreOneWarningPerLintLine) {
  std::vector<uint8_t> image = heldThroughOneTickLoops();
  host::RenderOptions o;
  o.loops = 1000;
  host::RollScene scene = host::buildRollScene(image, o);
  ASSERT_EQ(scene.notes.size(), 2048u);
  size_t jumps = 0;
  for (const host::RollMark &m : scene.marks) jumps += m.kind == host::RollMarkKind::LoopRepeat;
  EXPECT_EQ(jumps, 1000u);
  host::SequenceInfo info = host::inspectSequenceData(image);
  size_t lines = host::decodeBlock(image, info.blocks[0], false).warnings.size();
  ASSERT_GT(lines, 0u);
  EXPECT_LE(scene.warnings.size(), lines);
  size_t marked = 0, counted = 0;
  for (const host::RollNote &n : scene.notes) marked += n.warning >= 0;
  for (const host::RollWarning &w : scene.warnings) counted += w.count;
  EXPECT_GT(marked, 0u);
  EXPECT_EQ(counted, marked);
  // Compact whatever the lint says: a note's title does not carry the
  // warning's text, and the picture is a few hundred bytes a note.
  Svg svg(host::rollSvg(host::drawRoll(scene, {})));
  ASSERT_NE(svg.root, nullptr);
  size_t most = 0;
  for (const auto *r : svg.all("rect.note"))
    most = std::max(most, std::strlen(r->FirstChildElement("title")->GetText()));
  EXPECT_LT(most, 200u);
  Written w = writtenSvg(host::drawRoll(scene, {}));
  EXPECT_LT(w.bytes, 2048u * 600 + 1000u * 1000);
}

// Counts pixels that are not (near) white in a PNG, through Cairo.
size_t inkedPixels(const std::string &png, int *width = nullptr) {
  cairo_surface_t *s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return 0;
  }
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char *d = cairo_image_surface_get_data(s);
  size_t inked = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t px;
      std::memcpy(&px, d + y * stride + 4 * x, 4);
      if ((px & 0xFF) < 0xF0 || ((px >> 8) & 0xFF) < 0xF0 || ((px >> 16) & 0xFF) < 0xF0) ++inked;
    }
  if (width != nullptr) *width = w;
  cairo_surface_destroy(s);
  return inked;
}

TEST_F(Roll, CommandWritesEachFormatAndThePageWorksInABrowser) {
  std::string svg = path("r.svg"), png = path("r.png"), html = path("r.html");
  for (const std::string &out : {svg, png, html}) {
    CommandResult r = runCommand(test::quoted(kTool) + " roll " + test::quoted(fixture_) +
                                 " --block 0 --width 900 -o " + test::quoted(out) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" -> " + out + ": "), std::string::npos) << r.out;
  }
  int width = 0;
  EXPECT_GT(inkedPixels(png, &width), 5000u);
  EXPECT_EQ(width, 900);
  std::ifstream page(html);
  std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  // One page with nothing to fetch.
  EXPECT_EQ(text.find("http://www.w3.org/2000/svg"), text.rfind("http"));
  EXPECT_EQ(text.find("src="), std::string::npos);
  EXPECT_EQ(text.find("href="), std::string::npos);

  std::string chromium = runCommand("command -v chromium").out;
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed: bash scripts/setup.sh browser";
  std::string common = "chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                       test::quoted(path("profile")) + " --enable-logging=stderr --v=0 ";
  std::string shot = path("shot.png");
  CommandResult r =
      runCommand(common + "--window-size=1000,700 --screenshot=" + test::quoted(shot) + " " +
                 test::quoted("file://" + html) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_GT(inkedPixels(shot), 20000u) << "the page looks blank";
  // The page's script ran and counted the notes; the console logged nothing.
  EXPECT_EQ(r.out.find(":CONSOLE"), std::string::npos) << r.out;
  r = runCommand(common + "--dump-dom " + test::quoted("file://" + html) + " 2>" +
                 test::quoted(path("log")));
  ASSERT_EQ(r.status, 0);
  size_t notes = host::buildRollScene(host::readPlayable(fixture_).image, {}).notes.size();
  EXPECT_NE(r.out.find("data-ready=\"" + std::to_string(notes) + "\""), std::string::npos)
      << r.out.substr(0, 400);
  std::ifstream logFile(path("log"));
  std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find(":CONSOLE"), std::string::npos) << log;

  // Zoomed in time and pitch apart, scrolled right and down: the keyboard
  // and lane names stay at the left edge, the ruler at the top; fit width
  // scales time alone.
  Svg drawn(host::rollSvg(host::drawRoll(
      host::buildRollScene(host::readPlayable(fixture_).image, {}), host::RollView{900, 0, -1})));
  double w = drawn.root->DoubleAttribute("width"), h = drawn.root->DoubleAttribute("height");
  auto attribute = [](const std::string &dom, const std::string &tag, const std::string &name) {
    size_t at = dom.find(tag);
    if (at == std::string::npos) return std::string();
    size_t end = dom.find('>', at);
    size_t v = dom.find(" " + name + "=\"", at);
    if (v == std::string::npos || v > end) return std::string();
    v += name.size() + 3;
    return dom.substr(v, dom.find('"', v) - v);
  };
  auto number = [](const std::string &style, const std::string &what) {
    size_t at = style.find(what + ": ");
    return at == std::string::npos ? -1.0 : std::stod(style.substr(at + what.size() + 2));
  };
  r = runCommand(common + "--window-size=600,400 --dump-dom " +
                 test::quoted("file://" + html + "#time=2&pitch=1.5&at=3&down=150") +
                 " 2>/dev/null");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(attribute(r.out, "<body", "data-zoom"), "2 1.5");
  const std::string svgTag = "<svg xmlns";
  EXPECT_NEAR(std::stod(attribute(r.out, svgTag, "width")), 2 * w, 0.5);
  EXPECT_NEAR(std::stod(attribute(r.out, svgTag, "height")), 1.5 * h, 0.5);
  std::string scroll = attribute(r.out, "<body", "data-scroll");
  ASSERT_FALSE(scroll.empty()) << r.out.substr(0, 400);
  double scrollLeft = std::stod(scroll), scrollTop = std::stod(scroll.substr(scroll.find(' ')));
  EXPECT_GT(scrollLeft, 0);
  EXPECT_GT(scrollTop, 0);
  EXPECT_NEAR(number(attribute(r.out, "<svg id=\"left\"", "style"), "left"), scrollLeft, 1);
  EXPECT_NEAR(number(attribute(r.out, "<svg id=\"top\"", "style"), "top"), scrollTop, 1);
  r = runCommand(common + "--window-size=600,400 --dump-dom " +
                 test::quoted("file://" + html + "#fit") + " 2>/dev/null");
  ASSERT_EQ(r.status, 0);
  std::string zoom = attribute(r.out, "<body", "data-zoom");
  ASSERT_FALSE(zoom.empty());
  EXPECT_LT(std::stod(zoom), 1);
  EXPECT_EQ(zoom.substr(zoom.find(' ') + 1), "1");
  EXPECT_NEAR(std::stod(attribute(r.out, svgTag, "height")), h, 0.5);
}

// The page that plays: its sound is the render's, the cursor stands at the
// time the audio reports, a click seeks, and the marks passed are counted.
TEST_F(Roll, ThePageThatPlaysFollowsItsSoundInABrowser) {
  if (!fs::exists(host::defaultSoundfont)) GTEST_SKIP() << "no soundfont: bash scripts/setup.sh";
  std::string html = path("listen.html");
  CommandResult r = runCommand(test::quoted(kTool) + " roll " + test::quoted(fixture_) +
                               " --block 0 --width 900 --audio -o " + test::quoted(html) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(html + ".sound"));
  std::ifstream page(html);
  std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  // Nothing fetched: one namespace, and the one source is the page's own data.
  EXPECT_EQ(text.find("http://www.w3.org/2000/svg"), text.rfind("http"));
  size_t src = text.find("src=");
  ASSERT_NE(src, std::string::npos);
  EXPECT_EQ(text.compare(src, 25, "src=\"data:audio/ogg;base6"), 0);
  EXPECT_EQ(text.find("src=", src + 1), std::string::npos);

  host::RollScene scene = host::buildRollScene(host::readPlayable(fixture_).image, {});
  Svg svg(host::rollSvg(host::drawRoll(scene, host::RollView{900, 0, -1})));
  std::string chromium = "chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                         test::quoted(path("profile")) +
                         " --enable-logging=stderr --v=0 --virtual-time-budget=8000 --dump-dom ";
  auto body = [&](const std::string &hash, const std::string &name) {
    CommandResult b = runCommand(chromium + test::quoted("file://" + html + hash) + " 2>" +
                                 test::quoted(path("log")));
    EXPECT_EQ(b.status, 0);
    std::ifstream logFile(path("log"));
    std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find(":CONSOLE"), std::string::npos) << log;
    size_t at = b.out.find(" " + name + "=\"", b.out.find("<body"));
    if (at == std::string::npos) return std::nan("");
    return std::stod(b.out.substr(at + name.size() + 3));
  };
  // The sound lasts the render and the tail, to a block of frames.
  double want = static_cast<double>(scene.durationUsec) / 1e6 + host::AudioOptions{}.tailSeconds;
  EXPECT_NEAR(body("", "data-duration"), want, 4096.0 / 48000);
  // Sought to 2.5 s: the cursor at the x of 2.5 s, the block start and the
  // first jump (2 s) passed.
  EXPECT_NEAR(body("#seek=2.5", "data-cursor"), svg.x(2500000), 2);
  EXPECT_EQ(body("#seek=2.5", "data-passed"), 2);
  // A click at the x of 3.2 s plays from there.
  double x = svg.x(3200000);
  EXPECT_NEAR(body("#click=" + std::to_string(x), "data-seeked"), 3.2,
              2 / svg.scale("data-px-per-second"));

  // At a rate Opus does not take, the sound is Vorbis, and lasts as long.
  r = runCommand(test::quoted(kTool) + " roll " + test::quoted(fixture_) +
                 " --block 0 --width 900 --audio --rate 44100 -o " + test::quoted(html) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NEAR(body("", "data-duration"), want, 4096.0 / 44100);

  // To standard output, from a working directory that is gone: the sound's
  // scratch space is not looked for there.
  std::string piped = path("piped.html");
  r = runCommand("mkdir " + test::quoted(path("gone")) + " && cd " + test::quoted(path("gone")) +
                 " && rmdir " + test::quoted(path("gone")) + " && " + test::quoted(kTool) +
                 " roll " + test::quoted(fixture_) + " --block 0 --audio --format html -o - >" +
                 test::quoted(piped) + " 2>" + test::quoted(path("said")));
  auto textOf = [](const std::string &file) {
    std::vector<uint8_t> bytes = host::readFile(file);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(r.status, 0) << textOf(path("said"));
  EXPECT_NE(textOf(piped).find("src=\"data:audio/ogg;base64,T2dn"), std::string::npos);

  // Were the page to load anything, the browser would refuse it and say so
  // on the console that the checks above read.
  std::string fetching = text;
  fetching.insert(fetching.find("<div id=\"tip\">"), "<img src=\"http://192.0.2.1/x.png\">");
  std::ofstream(path("fetching.html")) << fetching;
  r = runCommand(chromium + test::quoted("file://" + path("fetching.html")) + " 2>&1 >/dev/null");
  EXPECT_NE(r.out.find("violates the following Content Security Policy"), std::string::npos)
      << r.out;
}

TEST_F(Roll, BadInputIsOneLineAndNothingWritten) {
  std::string junk = path("junk.kv");
  std::ofstream(junk) << "not music at all";
  std::string brokenSmf = path("broken.mid");
  std::ofstream(brokenSmf) << std::string("MThd\0\0\0\6\0\0", 10);  // a header cut short
  struct Case {
    std::string name, args, says;
    int status;
  } cases[] = {
      {"not sequence data", test::quoted(junk) + " --block 0", junk + ": text, not sequence data",
       1},
      {"broken SMF", test::quoted(brokenSmf) + " --block 0", brokenSmf + ": ", 1},
      {"missing file", test::quoted(path("none.kv")) + " --block 0",
       path("none.kv") + ": no such file or directory", 1},
      {"no such block", test::quoted(fixture_) + " --block 7", "there is no playable block 7", 1},
      {"no song", test::quoted(fixture_) + " --song 0", "there is no song 0", 1},
      {"from past the end", test::quoted(fixture_) + " --block 0 --from 100", "--from 100", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = path("out.svg");
    CommandResult r =
        runCommand(test::quoted(kTool) + " roll " + c.args + " -o " + test::quoted(out) + " 2>&1");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out.rfind("kelvora: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".part"));
  }
  // The picture may not replace its own input.
  std::string same = path("same.svg");
  fs::copy_file(fixture_, same);
  CommandResult r = runCommand(test::quoted(kTool) + " roll " + test::quoted(same) +
                               " --block 0 -o " + test::quoted(same) + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("same file as input"), std::string::npos) << r.out;
  EXPECT_EQ(host::readFile(same), host::readFile(fixture_));
  // Usage errors: refused before anything is read.
  for (const std::string &args :
       {test::quoted(fixture_) + " --block 0 -o " + test::quoted(path("x.jpg")),
        test::quoted(junk) + " -o " + test::quoted(path("x.svg")),  // data needs --block
        test::quoted(fixture_) + " --block 0 --width 5 -o " + test::quoted(path("x.svg"))}) {
    SCOPED_TRACE(args);
    CommandResult r = runCommand(test::quoted(kTool) + " roll " + args + " 2>&1");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 1) << r.out;  // not a data error
    EXPECT_FALSE(fs::exists(path("x.jpg")));
    EXPECT_FALSE(fs::exists(path("x.svg")));
  }
}

}  // namespace
}  // namespace kelvora::test
