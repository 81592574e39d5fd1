// The roll's page that plays, opened in a real browser: the page is loaded in
// a frame of a small harness page that seeks the audio, reads where the
// cursor stands, clicks the roll and reports what it saw in its DOM, which
// tests/support/browser_wait.py reads once the harness says it is done. The
// harness's clock is the browser's events (metadata loaded, seek done),
// never a wait, so load cannot break it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/builder/playable.h"
#include "host/formats/smf.h"
#include "host/outputs/roll.h"
#include "host/render/render.h"
#include "support/scratch.h"
#include "unit/test_build_support.h"

namespace kelvora::test {
namespace {

const std::string kTool = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora";

// Three passes of a one-second loop at 120 bpm, then a last note: about 5 s
// of render with loop marks on it.
host::Smf loopedSmf() {
  using host::kMetaMarker;
  using host::kMetaTempo;
  return smfOf(
      {{meta(0, kMetaTempo, {0x07, 0xA1, 0x20}), ch(0, 0xC0, {0}), ch(0, 0x90, {60, 100}),
        ch(96, 0x80, {60, 0}), text(192, kMetaMarker, "loopStart"), ch(192, 0x90, {67, 90}),
        ch(192, 0x99, {36, 120}), ch(200, 0x89, {36, 0}), ch(288, 0x80, {67, 0}),
        text(384, kMetaMarker, "loopEnd"), ch(400, 0x90, {62, 100}), ch(480, 0x80, {62, 0})}});
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of attribute name of the first element that starts with tag.
std::string attribute(const std::string &dom, const std::string &tag, const std::string &name) {
  size_t at = dom.find(tag);
  if (at == std::string::npos) return {};
  size_t end = dom.find('>', at);
  size_t v = dom.find(" " + name + "=\"", at);
  if (v == std::string::npos || v > end) return {};
  v += name.size() + 3;
  return dom.substr(v, dom.find('"', v) - v);
}

double number(const std::string &text) { return text.empty() ? NAN : std::stod(text); }

// Seeks to SEEK s of the audio, reports the cursor's x in the roll's own
// pixels, then clicks the roll at the x of CLICK s of the render and
// reports where the audio went.
const char *const kHarness = R"html(<!DOCTYPE html>
<html><body><iframe id="f" src="page.html" style="width:1000px;height:600px;border:0"></iframe>
<script>
var f = document.getElementById('f');
function say(k, v) { document.body.setAttribute('data-' + k, String(v)); }
window.onerror = function (m) { say('error', m); say('done', 1); };
f.addEventListener('load', function () {
  var w = f.contentWindow, d = f.contentDocument, a = d.getElementById('audio');
  var svg = d.querySelector('#inner svg');
  var left = parseFloat(svg.getAttribute('data-left')), from = parseFloat(svg.getAttribute('data-from'));
  var pps = parseFloat(svg.getAttribute('data-px-per-second'));
  function run() {
    say('duration', a.duration);
    say('resources', w.performance.getEntriesByType('resource').length);
    a.addEventListener('seeked', function first() {
      a.removeEventListener('seeked', first);
      var r = svg.getBoundingClientRect();
      say('seeked', a.currentTime);
      say('cursor', d.getElementById('cursor').getBoundingClientRect().left + 1 - r.left);
      a.addEventListener('seeked', function () { say('clicked', a.currentTime); say('done', 1); });
      var x = r.left + left + (CLICK - from) * pps, y = r.top + 200;
      d.elementFromPoint(x, y).dispatchEvent(
          new w.MouseEvent('click', {bubbles: true, clientX: x, clientY: y}));
    });
    a.currentTime = SEEK;
  }
  if (a.readyState >= 1) run(); else a.addEventListener('loadedmetadata', run);
});
</script></body></html>
)html";

class RollAudio : public ScratchTest {
 protected:
  RollAudio() : ScratchTest("kelvora_roll_audio_") {}
  void SetUp() override { fixture_ = write("fixture.mid", host::writeSmf(loopedSmf())); }

  std::string fixture_;
};

TEST_F(RollAudio, PagePlaysTheRenderWithACursorAtTheAudiosTime) {
  std::string chromium = runCommand("command -v chromium").out;
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed: bash scripts/setup.sh browser";
  host::RollScene scene = host::buildRollScene(host::readPlayable(fixture_).image, {});
  const double render = static_cast<double>(scene.durationUsec) / 1e6;
  ASSERT_GT(render, 4.0);
  struct Case {
    std::string args;
    double from, seconds;  // the render's second of the audio's start, its length
    double seek, click;    // into the audio; of the render
    double block;          // seconds of the synthesizer's block of frames
  } cases[] = {
      // The whole render and the synthesizer's tail, Opus at 48 kHz.
      {"", 0, render + 2.0, 2.5, 1.25, 4096 / 48000.0},
      // Part of it, cut where the view ends, Vorbis at a rate Opus lacks.
      {"--from 1 --to 4 --rate 44100", 1, 3.0, 1.5, 3.5, 4096 / 44100.0},
  };
  const std::string page = path("page.html");
  std::string harness = kHarness;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult r = runCommand(test::quoted(kTool) + " roll " + test::quoted(fixture_) +
                                 " --block 0 --width 800 --audio " + c.args + " -o " +
                                 test::quoted(page) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string text = slurp(page);
    // One file that names nothing to fetch, and says its own size.
    EXPECT_EQ(text.find("http://www.w3.org/2000/svg"), text.rfind("http"));
    EXPECT_EQ(text.find(" src="), text.find(" src=\"data:audio/ogg;base64,"));
    EXPECT_EQ(text.find(" src=", text.find(" src=") + 1), std::string::npos);
    EXPECT_EQ(text.find("href="), std::string::npos);
    EXPECT_NE(text.find("(" + std::to_string(text.size()) + " bytes)"), std::string::npos);

    std::string h = harness;
    h.replace(h.find("SEEK"), 4, std::to_string(c.seek));
    h.replace(h.find("CLICK"), 5, std::to_string(c.click));
    write("harness.html", h);
    std::string log = path("log");
    r = runCommand(
        "/usr/bin/python3 " + std::string(KELVORA_SOURCE_DIR) + "/tests/support/browser_wait.py " +
        test::quoted(path("profile")) + " " + test::quoted("file://" + path("harness.html")) +
        " --allow-file-access-from-files --enable-logging=stderr --v=0 2>" + test::quoted(log));
    ASSERT_EQ(r.status, 0) << slurp(log);
    const std::string &body = r.out;
    EXPECT_EQ(attribute(body, "<body", "data-error"), "") << body;
    EXPECT_NEAR(number(attribute(body, "<body", "data-duration")), c.seconds, c.block) << body;
    EXPECT_EQ(attribute(body, "<body", "data-resources"), "0") << body;
    // The cursor at the time the audio reports, in the roll's pixels.
    double pps = number(attribute(text, "<svg xmlns", "data-px-per-second"));
    double left = number(attribute(text, "<svg xmlns", "data-left"));
    double at = number(attribute(body, "<body", "data-seeked"));
    EXPECT_NEAR(at, c.seek, 1e-3) << body;
    // The view starts where the audio does.
    EXPECT_NEAR(number(attribute(body, "<body", "data-cursor")), left + at * pps, 3.0) << body;
    // The click put the audio at the render's time under it.
    EXPECT_NEAR(number(attribute(body, "<body", "data-clicked")), c.click - c.from, 3.0 / pps)
        << body;
    std::string said = slurp(log);
    EXPECT_EQ(said.find(":CONSOLE"), std::string::npos) << said;
  }
}

TEST_F(RollAudio, AudioOptionsAreRefusedInOneLine) {
  struct Case {
    std::string args, says;
    int status;
  } cases[] = {
      {"--audio -o " + path("r.svg"), "--audio: plays in the HTML page only", 2},
      {"--audio --format svg -o -", "--audio: plays in the HTML page only", 2},
      {"--rate 44100 -o " + path("r.html"), "--rate", 2},  // needs --audio
      {"--audio --rate 5 -o " + path("r.html"), "--rate", 2},
      {"--audio --soundfont " + path("none.sf2") + " -o " + path("r.html"),
       path("none.sf2") + ": no such file or directory", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult r = runCommand(test::quoted(kTool) + " roll " + test::quoted(fixture_) +
                                 " --block 0 " + c.args + " 2>&1");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_FALSE(std::filesystem::exists(path("r.html")));
  }
}

}  // namespace
}  // namespace kelvora::test
