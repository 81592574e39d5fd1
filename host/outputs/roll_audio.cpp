// The player of the roll's page: the sound rendered and encoded to a scratch
// file, then written into the page as a data URI in base64 blocks, with a
// script that puts a cursor over the roll at the time the audio reports.
#include "host/outputs/roll_audio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/outputs/outputs.h"

namespace kelvora::host {

// Turns a stretch of rendered music into an encoded scratch file, then streams that file into an
// HTML page. renderRollAudio passes the session's MIDI messages to a synthesizer, whose sample
// blocks go through a callback to the encoder; the RollAudio it returns owns the file and knows
// its length in bytes and frames. writeRollHtmlWithAudio reads the file back in blocks and sends
// the page through a counting sink, so that the size line can state the size of the page around
// it. Rendering has to be over before the page begins, as the player's attributes need the length
// ahead of the data.
AudioOptions pageAudioDefaults() {
  AudioOptions o;
  o.sampleRate = 48000;
  choosePageCodec(o);
  return o;
}

// Reads the sample rate and overwrites container and compression, so set the rate first and call
// this again when it changes. 48000 is in the list and gives Opus; 44100 is not and gives Vorbis.
void choosePageCodec(AudioOptions &o) {
  const int opus[] = {8000, 12000, 16000, 24000, 48000};
  bool isOpus = std::find(std::begin(opus), std::end(opus), o.sampleRate) != std::end(opus);
  o.container = isOpus ? AudioContainer::OggOpus : AudioContainer::OggVorbis;
  // libsndfile's levels, measured: Opus 0.9 asks about 56 kbit/s stereo
  // (0.75 would be 130), Vorbis 0.75 about 90.
  o.compression = isOpus ? 0.9 : 0.75;
}

RollAudio::~RollAudio() {
  if (file != nullptr) std::fclose(file);
}

// Hands over the FILE pointer and carries the other fields along. A field added to the class
// belongs in this list too, or it silently falls back to its default in the moved object.
RollAudio::RollAudio(RollAudio &&o) noexcept
    : file(o.file),
      bytes(o.bytes),
      fromUsec(o.fromUsec),
      frames(o.frames),
      options(std::move(o.options)),
      messages(o.messages),
      overruns(o.overruns),
      failure(std::move(o.failure)) {
  // Without this, both destructors would close the same file.
  o.file = nullptr;
}

namespace {

// Rounds down to a whole frame: 1500000 us at 48000 Hz is frame 72000, 10 us is frame 0.
// Multiplying first keeps the fraction and fits 64 bits up to about 3.8e14 us at that rate.
size_t frameAt(uint64_t usec, int rate) {
  return static_cast<size_t>(usec * static_cast<uint64_t>(rate) / 1000000u);
}

}  // namespace

// The session calls play, play feeds the synthesizer, and the synthesizer calls keep, which writes
// to the encoder. These callbacks hold references to locals, so none of them may run after the
// function returns.
RollAudio renderRollAudio(const std::vector<uint8_t> &image, const RenderOptions &render,
                          const AudioOptions &audio, const Output &page, uint64_t fromUsec,
                          uint64_t untilUsec) {
  checkAudioOptions(audio);
  RollAudio a;
  a.options = audio;
  a.fromUsec = fromUsec;
  const bool cut = untilUsec != UINT64_MAX;
  // A cut ends where the picture does: no tail after it.
  if (cut) a.options.tailSeconds = 0;
  a.file = page.spool();
  int error = 0;
  std::string why;
  std::unique_ptr<WavEncoder> encoder = outputs().newWav(a.file, a.options, &error, &why);
  if (!encoder) {
    if (error != 0) page.fail(error);
    throw OutputError(page.path(), std::string("cannot encode the ") +
                                       containerName(a.options.container) + " audio: " + why);
  }
  const size_t first = frameAt(fromUsec, a.options.sampleRate);
  size_t at = 0;  // the synthesizer's frame at the start of each block
  auto keep = [&](const float *interleaved, size_t n) {
    // Drops what lies before first. With first at 1000 and blocks of 400 frames, two blocks are
    // skipped whole, the third loses 200 frames and passes on 200, and later ones pass untouched.
    size_t skip = at < first ? std::min(n, first - at) : 0;
    at += n;
    if (skip == n) return;
    // A frame is two floats, hence 2 * skip for the pointer but plain frames for the count. EIO is
    // reported when the write fails without an error number.
    if (!encoder->write(interleaved + 2 * skip, n - skip) || encoder->error() != 0)
      page.fail(encoder->error() != 0 ? encoder->error() : EIO);
    a.frames += n - skip;
  };
  Session session(image, render);
  session.start();
  Synthesizer synth(a.options, render.ports, keep);
  auto play = [&](const MidiMessage &m) {
    if (m.timeUsec >= untilUsec) return;
    synth.play(m);
    ++a.messages;
  };
  // Messages already waiting after start() are played before the sink is set, so that they come
  // ahead of those run() produces.
  for (const MidiMessage &m : session.take()) play(m);
  session.setSink(play);
  const uint64_t interval = std::max<uint64_t>(1, render.intervalUsec);
  // The quotient rounds down, so one more tick is run to reach the cut: 1000000 us at 16000 us a
  // tick is 62 + 1 = 63 ticks. Whatever that last tick sends at or past the cut is dropped by
  // play.
  session.run(cut ? untilUsec / interval + 1 : UINT64_MAX);
  session.setSink({});
  a.overruns = session.driver().overruns();
  a.failure = session.failure();
  synth.finish(cut ? untilUsec : session.endUsec());
  // Closing can still write encoded data, so its errors are looked at before the file is flushed
  // and measured.
  why = encoder->close();
  if (encoder->error() != 0) page.fail(encoder->error());
  if (!why.empty()) throw OutputError(page.path(), "cannot encode the audio: " + why);
  if (std::fflush(a.file) != 0) page.fail(errno);
  const long end = std::ftell(a.file);
  if (end < 0) page.fail(errno);
  a.bytes = static_cast<uint64_t>(end);
  std::rewind(a.file);
  return a;
}

namespace {

// Nothing on the page may come from anywhere: what it would fetch is
// refused, and the refusal is said on the console.
const char *const kPlayerHead =
    R"html(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; media-src data:">
<style>
#player{display:inline-block;margin-right:10px}
#player button{min-width:2.4em}
#clock{font-variant-numeric:tabular-nums}
#said{color:#a0005a}
#cursor{position:absolute;top:0;left:0;width:2px;margin-left:-1px;background:#e0006a;pointer-events:none;z-index:1}
#inner{cursor:text}
line.passed{stroke-width:2.5px}
line.now{stroke:#e0006a;stroke-width:3px}
#size{padding:4px 10px;color:#666}
</style>
)html";

const char *const kPlayerControls =
    R"html(<span id="player"><button id="play" title="play or pause (space); a click on the roll seeks there">&#9654;</button>
<span id="clock"></span> <span id="said" aria-live="polite"></span></span>
)html";

// The script counts in seconds of the render: data-from plus the audio's currentTime. The cursor
// stands at left + (sec - from) * pps, times the zoom read from the SVG's width; with left 72,
// from 10 and 40 px a second, second 12 is at 152. It looks its elements up once, at the start or
// the end of its run, so the player, the audio and the size line must come before it.
const char *const kPlayerScript = R"html(<script>
(function () {
  'use strict';
  var audio = document.getElementById('audio');
  var svg = document.querySelector('#inner svg');
  var view = document.getElementById('view'), inner = document.getElementById('inner');
  var bar = document.getElementById('bar');
  bar.insertBefore(document.getElementById('player'), bar.firstChild);
  var button = document.getElementById('play'), clock = document.getElementById('clock');
  var said = document.getElementById('said');
  var from = parseFloat(svg.getAttribute('data-from')), to = parseFloat(svg.getAttribute('data-to'));
  var pps = parseFloat(svg.getAttribute('data-px-per-second'));
  var left = parseFloat(svg.getAttribute('data-left'));
  var box = svg.viewBox.baseVal;
  // The render's second of the audio's first frame, and its length.
  var start = parseFloat(audio.getAttribute('data-from'));
  var length = parseFloat(audio.getAttribute('data-seconds'));
  var cursor = document.createElement('div');
  cursor.id = 'cursor';
  inner.appendChild(cursor);
  function zoom() { return parseFloat(svg.getAttribute('width')) / box.width; }
  function text(s) {
    var m = Math.floor(s / 60), r = s - 60 * m;
    return m + ':' + (r < 10 ? '0' : '') + r.toFixed(1);
  }
  // The jumps, repeats and block starts, in time order, told as the cursor
  // passes them while the sound plays.
  var marks = [];
  svg.querySelectorAll('line.block, line.loop, line.repeat, line.loop-let-go, line.repeat-let-go')
      .forEach(function (e) {
        var t = e.querySelector('title');
        marks.push({at: parseInt(e.getAttribute('data-usec'), 10) / 1e6, line: e,
                    text: t ? t.textContent : ''});
      });
  marks.sort(function (a, b) { return a.at - b.at; });
  var now = null, last = null;
  function pass(a, b) {
    marks.forEach(function (m) {
      if (m.at <= a || m.at > b) return;
      m.line.classList.add('passed');
      if (now) now.classList.remove('now');
      now = m.line;
      now.classList.add('now');
      said.textContent = m.text;
    });
  }
  function place(follow) {
    var sec = start + audio.currentTime;
    var x = (left + (Math.min(Math.max(sec, from), to) - from) * pps) * zoom();
    cursor.style.left = x + 'px';
    cursor.style.height = svg.getAttribute('height') + 'px';
    clock.textContent = text(sec) + ' / ' + text(start + length);
    if (!audio.paused && last !== null && sec > last) pass(last, sec);
    last = sec;
    // Playing, the roll scrolls along with the cursor.
    if (follow && (x < view.scrollLeft + left || x > view.scrollLeft + view.clientWidth - 24))
      view.scrollLeft = x - left - 40;
  }
  function frame() {
    place(true);
    if (!audio.paused) requestAnimationFrame(frame);
  }
  function toggle() {
    if (!audio.paused) { audio.pause(); return; }
    var p = audio.play();
    if (p && p.catch) p.catch(function (e) { said.textContent = 'cannot play: ' + e.message; });
  }
  button.onclick = toggle;
  document.addEventListener('keydown', function (e) {
    if (e.key !== ' ' || e.target.tagName === 'BUTTON') return;
    e.preventDefault();
    toggle();
  });
  audio.addEventListener('play', function () {
    button.innerHTML = '&#10074;&#10074;';
    last = start + audio.currentTime;
    requestAnimationFrame(frame);
  });
  audio.addEventListener('pause', function () { button.innerHTML = '&#9654;'; place(false); });
  audio.addEventListener('timeupdate', function () { place(!audio.paused); });
  audio.addEventListener('loadedmetadata', function () { place(false); });
  // A seek tells nothing of the marks it jumps over.
  audio.addEventListener('seeking', function () { last = null; place(false); });
  audio.addEventListener('seeked', function () { last = null; place(false); });
  audio.addEventListener('error', function () { said.textContent = 'the sound does not play here'; });
  new MutationObserver(function () { place(false); })
      .observe(svg, {attributes: true, attributeFilter: ['width', 'height']});
  // A click on the roll or its ruler (not on the keyboard) plays from there.
  inner.addEventListener('click', function (e) {
    if (document.getElementById('left').contains(e.target)) return;
    var x = (e.clientX - svg.getBoundingClientRect().left) / zoom();
    if (x < left) return;
    var sec = from + (x - left) / pps;
    audio.currentTime = Math.min(Math.max(sec - start, 0), length);
  });
  var size = document.getElementById('size'), status = document.getElementById('status');
  status.textContent += '; ' + size.querySelector('span').textContent;
  status.title = size.textContent;
  place(false);
})();
</script>
)html";

std::string megabytes(uint64_t bytes) {
  char t[32];
  std::snprintf(t, sizeof t, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return t;
}

// The page's size line: it counts itself and the after bytes that follow it.
std::string sizeLine(uint64_t before, const RollAudio &a, size_t after) {
  // The line's length depends on the number in it, so it is built again until the total it states
  // is the total it makes. With 2900000 bytes before and 9000 after, the second pass has as many
  // digits as the first, so the length holds and the loop ends.
  std::string line;
  uint64_t total = before;
  for (int i = 0; i < 4; ++i) {
    line = "<div id=\"size\"><span>page " + megabytes(total) + "</span> (" + std::to_string(total) +
           " bytes), of which " + containerName(a.options.container) + " audio " +
           megabytes(a.bytes) + " at " + std::to_string(a.options.sampleRate) + " Hz</div>\n";
    uint64_t now = before + line.size() + after;
    if (now == total) break;
    total = now;
  }
  return line;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four 6-bit digits: 4d 61 6e gives TWFu. The result is appended to out, and a
// remainder is padded, so a caller working in pieces must pass multiples of three until the last.
void base64(const unsigned char *in, size_t n, std::string &out) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // Missing bytes count as zero bits, and digits made of them alone become the padding sign: a
  // single 4d gives TQ==.
  if (i < n) {
    unsigned v = unsigned{in[i]} << 16 | (i + 1 < n ? unsigned{in[i + 1]} << 8 : 0u);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace

void writeRollHtmlWithAudio(const Drawing &drawing, const RollAudio &a, const TextSink &write) {
  uint64_t written = 0;
  TextSink counted = [&](std::string_view piece) {
    written += piece.size();
    write(piece);
  };
  RollPageParts parts;
  parts.head = [](const TextSink &w) { w(kPlayerHead); };
  parts.body = [&](const TextSink &w, std::string_view end) {
    char seconds[64];
    // The format closes the data-from attribute and opens data-seconds; the strings added before
    // and after it supply the outer quotes.
    std::snprintf(seconds, sizeof seconds, "%.6f\" data-seconds=\"%.6f",
                  static_cast<double>(a.fromUsec) / 1e6, a.seconds());
    std::string text = kPlayerControls;
    text += "<audio id=\"audio\" preload=\"auto\" data-from=\"";
    text += seconds;
    text += "\" src=\"data:audio/ogg;base64,";
    w(text);
    // Whole groups of three bytes until the last block.
    std::vector<unsigned char> block(48 * 1024);
    std::rewind(a.file);
    text.reserve(block.size() / 3 * 4 + 4);
    for (;;) {
      size_t n = std::fread(block.data(), 1, block.size(), a.file);
      if (n == 0) break;
      text.clear();
      base64(block.data(), n, text);
      w(text);
      // A short read means the end or an error, and its base64 may already be padded, so nothing
      // may be appended after it. ferror below tells the two apart.
      if (n < block.size()) break;
    }
    if (std::ferror(a.file))
      throw std::runtime_error("cannot read back the encoded audio: " + systemError(errno));
    w("\"></audio>\n");
    const std::string_view script = kPlayerScript;
    // The argument is worked out before the line is sent, so written is the size up to here, and
    // the script and end are the whole rest.
    w(sizeLine(written, a, script.size() + end.size()));
    w(script);
    w(end);
  };
  writeRollHtml(drawing, counted, &parts);
}

}  // namespace kelvora::host
