#include "host/render/render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/formats/disasm.h"
#include "host/formats/inspect.h"
#include "host/io/text.h"

namespace kelvora::host {

namespace {

constexpr uint32_t maxIntervalUsec = 1000000;
constexpr uint32_t maxTempo = 0xFFFFFF;  // the tempo meta event holds 24 bits

uint64_t toUsec(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 1e6)); }

std::string what(const RenderOptions &o) {
  return (o.target == RenderTarget::Song ? "song " : "block ") + std::to_string(o.index);
}

}  // namespace

namespace {

// Every byte 32 with the byte after it, wherever it stands: a superset of the
// controllers 32 of any data, for data that does not decode.
uint32_t portsOfEveryByte32(const std::vector<uint8_t> &image) {
  uint32_t mask = 1;
  const uint8_t *at = image.data();
  const uint8_t *end = at + image.size();
  while (at != end && (at = static_cast<const uint8_t *>(
                           std::memchr(at, 32, static_cast<size_t>(end - at)))) != nullptr) {
    if (++at != end) mask |= 1u << (*at & 0x0F);
  }
  return mask;
}

}  // namespace

uint16_t addressablePorts(const std::vector<uint8_t> &image) {
  const uint32_t everyByte32 = portsOfEveryByte32(image);
  if (everyByte32 == 1) return 1;  // no byte 32 could select a port: no decoding needed
  SequenceInfo info = inspectSequenceData(image);
  if (!info.loaded) return static_cast<uint16_t>(everyByte32);
  uint32_t mask = 1;
  for (const BlockInfo &b : info.blocks) {
    if (!b.error.empty()) continue;  // a block that cannot be selected never plays
    DecodedBlock d = decodeBlock(image, b);
    // The player reads events where this decoder does; a stream it cannot
    // follow to its end is counted by every byte 32 instead.
    if (!d.ended) return static_cast<uint16_t>(everyByte32);
    for (const StreamEvent &e : d.events)
      if (e.type == StreamEvent::Channel && !e.compressed && (e.status & 0xF0) == 0xB0 &&
          e.rawData1 == 32)
        mask |= 1u << (e.data2 & 0x0F);
  }
  return static_cast<uint16_t>(mask);
}

bool LineDigest::worthSaying(std::string_view line) {
  if (line.rfind("TEMPO = ", 0) == 0) return false;
  if (line.size() == 13 && line[0] == '[' && line[5] == ']' && line[7] == '[') return false;
  return line.find("OverRun") == std::string_view::npos;
}

void LineDigest::add(uint64_t usec, std::string_view line) {
  if (!worthSaying(line)) return;
  for (Entry &e : entries_)
    if (e.line == line) {
      ++e.count;
      return;
    }
  if (entries_.size() == maxLines) {
    ++dropped_;
    return;
  }
  entries_.push_back({usec, std::string(line), 1});
}

void checkRenderOptions(const RenderOptions &o) {
  if (o.intervalUsec == 0 || o.intervalUsec > maxIntervalUsec)
    throw std::invalid_argument("--interval must be 1 to 1000000 microseconds");
  if (!(o.maxSeconds >= 0) || o.maxSeconds > 1e6)
    throw std::invalid_argument("--max-seconds must be 0 (no limit) to 1000000");
  if (!(o.fadeOutSeconds >= 0) || o.fadeOutSeconds > 1e6)
    throw std::invalid_argument("--fade-out must be 0 to 1000000 seconds");
  if (o.fadeOutSeconds > 0 && o.maxSeconds == 0)
    throw std::invalid_argument("--fade-out needs --max-seconds: the fade ends at the cut");
  if (o.ports < 1 || o.ports > 16) throw std::invalid_argument("ports must be 1 to 16");
  if (!(o.speed >= 1.0 / 256) || o.speed >= 256)
    throw std::invalid_argument("--speed must be 1/256 (0.0039) to 255.99");
  if (!(o.startSeconds >= 0) || o.startSeconds > 1e6)
    throw std::invalid_argument("--start must be 0 to 1000000 seconds");
}

uint32_t tempoScaleOf(double speed) {
  return static_cast<uint32_t>(std::clamp<long>(std::lround(speed * 256), 1, 0xFFFF));
}

Session::Session(const std::vector<uint8_t> &image, const RenderOptions &options)
    : options_(options) {
  checkRenderOptions(options_);
  if (options_.target == RenderTarget::Song && options_.startSeconds > 0)
    startBlock_ = songBlockAt(image, options_, toUsec(options_.startSeconds));
  // Read before the driver exists: reading takes the library's console.
  const uint16_t ports = addressablePorts(image);
  DriverOptions d;
  d.intervalUsec = options_.intervalUsec;
  d.ports = options_.ports;
  driver_ = std::make_unique<Driver>(std::vector<std::vector<uint8_t>>{image}, d);
  driver_->followEndless(options_.loops);
  driver_->scanOnly(ports);
  cutUsec_ = toUsec(options_.maxSeconds);
  uint64_t fade = toUsec(options_.fadeOutSeconds);
  fadeStartUsec_ = fade >= cutUsec_ ? 0 : cutUsec_ - fade;
  // The next tick at (ticks + 1) x interval falls past the cut exactly when
  // ticks has reached cut / interval: one compare per step.
  cutTicks_ = cutUsec_ == 0 ? UINT64_MAX : cutUsec_ / options_.intervalUsec;
  fading_ = options_.fadeOutSeconds > 0;
}

void Session::start() {
  const MidiSystem *sys = driver_->system();
  driver_->init();
  if ((driver_->env(0).flags & LOADED) == 0) {
    std::string why = driver_->lineCount() == 0 ? "no chunk header" : driver_->lastLine();
    throw std::runtime_error("not sequence data (" + why + ")");
  }
  const uint64_t startUsec = toUsec(options_.startSeconds);
  const uint32_t scale = tempoScaleOf(options_.speed);
  if (options_.target == RenderTarget::Block) {
    if (midiSelect(sys, 0, options_.index) != 0)
      throw std::runtime_error("there is no playable block " + std::to_string(options_.index));
    if (startUsec > 0) locateBlock(startUsec);
    // After the locate, which counts time at the written tempo.
    if (scale != 256) midiSetTempoScale(sys, 0, scale);
    if (midiSwitch(sys, 0, 1) != 0)
      throw std::runtime_error("block " + std::to_string(options_.index) + " does not start");
  } else {
    if (songSelect(sys, 0, options_.index) != 0)
      throw std::runtime_error("there is no song " + std::to_string(options_.index));
    if (startUsec > 0) {
      // Found on a driver of its own, which must be gone before this one
      // plays: the library's console sink is module-wide.
      if (songLocate(sys, 0, startBlock_, 0) != 0)
        throw std::runtime_error("song " + std::to_string(options_.index) + " has no block " +
                                 std::to_string(startBlock_) + " to start at");
    }
    if (scale != 256) songSetTempoScale(sys, 0, scale);
    songSwitch(sys, 0, 2);  // runs the song's first commands now
  }
  driver_->collect();
  started_ = true;
  // A song of setting commands only, or one that fails at once, is over
  // before the first tick.
  if (!playing()) finish(true);
}

void Session::locateBlock(uint64_t startUsec) {
  // The start is counted at the written tempo: tick by tick, usecPerBeat /
  // division microseconds each, summed exactly as usecPerBeat per tick
  // against the start x division. The library's own tickPeriod is that
  // length in whole 1/128 us, cut short, and summed over thousands of ticks
  // it can put the start's own tick behind it. A locate to the next tick
  // plays the events of the current one, so after it usecPerBeat is the
  // tempo of the tick just passed. The start, given in seconds, is taken to
  // the half microsecond.
  const MidiSystem *sys = driver_->system();
  MidiEnv &env = driver_->env(0);
  const uint64_t division = std::max<uint32_t>(env.player.division, 1);
  const uint64_t target = (2 * startUsec - 1) * division;  // twice the time, x division
  uint64_t elapsed = 0;                                    // the same measure
  while (elapsed < target) {
    if (midiLocate(sys, 0, env.currentTick + 1) != 0)
      throw std::runtime_error("--start " + seconds(startUsec) + " is past the end of block " +
                               std::to_string(options_.index) + ", at " +
                               seconds(elapsed / (2 * division)));
    elapsed += 2 * uint64_t{env.player.usecPerBeat};
  }
}

bool Session::playing() const {
  uint32_t flags = driver_->env(0).flags;
  if (options_.target == RenderTarget::Block) return (flags & MIDI_PLAYING) != 0;
  return (flags & SONG_PLAYING) != 0;
}

void Session::finish(bool byItself) {
  finished_ = true;
  uint32_t flags = driver_->env(0).flags;
  bool clean =
      options_.target == RenderTarget::Block ? (flags & MIDI_END) != 0 : (flags & SONG_END) != 0;
  if (byItself && !clean) {
    // The library stopped on a data error; it has printed why.
    const std::string &line = driver_->lastTrouble();
    failure_ = what(options_) + " stopped at " + seconds(endUsec()) + ": " +
               (line.empty() ? "stopped without reaching its end" : line);
  }
  ended_ = byItself && clean;
  if (driver_->strayBytes() != 0 && failure_.empty())
    failure_ = what(options_) + ": " + std::to_string(driver_->strayBytes()) +
               " bytes of the library's output begin no MIDI message";
}

void Session::applyFade() {
  if (driver_->now() < fadeStartUsec_) return;
  uint64_t span = cutUsec_ - fadeStartUsec_;
  uint64_t left = cutUsec_ > driver_->now() ? cutUsec_ - driver_->now() : 0;
  int level = span == 0 ? 0 : static_cast<int>((128 * left) / span);
  if (level == appliedFade_) return;
  appliedFade_ = level;
  const MidiSystem *sys = driver_->system();
  if (options_.target == RenderTarget::Song)
    songSetMasterVolume(sys, 0, static_cast<uint32_t>(level));
  else
    midiSetVolumeScale(sys, 0, 255, static_cast<uint32_t>(level));
  driver_->collect();
}

bool Session::run(uint64_t untilTicks) {
  if (!started_) throw std::logic_error("Session::run before start");
  if (finished_) return false;
  if (driver_->ticks() >= cutTicks_) {
    // The cut falls before the next tick: playback stops at the last one.
    stop();
    cut_ = true;
    return false;
  }
  // The render's inner loop: the driver, the flag to test and the limit are
  // worked out once, not at every tick.
  Driver &d = *driver_;
  const uint32_t &flags = d.env(0).flags;
  const uint32_t playingBit = options_.target == RenderTarget::Block ? MIDI_PLAYING : SONG_PLAYING;
  const uint64_t limit = std::min(untilTicks, cutTicks_);
  while (d.ticks() < limit) {
    d.tick();
    if ((flags & playingBit) == 0) {
      endTicks_ = d.ticks();
      finish(true);
      return false;
    }
    if (fading_) applyFade();
  }
  endTicks_ = d.ticks();
  if (d.ticks() >= untilTicks) return true;  // a cut at this tick comes at the next call
  stop();
  cut_ = true;
  return false;
}

void Session::stop() {
  if (finished_ || !started_) return;
  const MidiSystem *sys = driver_->system();
  if (options_.target == RenderTarget::Song)
    songSwitch(sys, 0, 0);
  else
    midiSwitch(sys, 0, 0);
  driver_->collect();
  endTicks_ = driver_->ticks();
  finish(false);
}

uint32_t songBlockAt(const std::vector<uint8_t> &image, const RenderOptions &options,
                     uint64_t atUsec, uint64_t *blockStartUsec) {
  DriverOptions d;
  d.intervalUsec = options.intervalUsec;
  d.ports = options.ports;
  Driver driver({image}, d);
  driver.followEndless(options.loops);
  driver.init();
  const MidiSystem *sys = driver.system();
  MidiEnv &env = driver.env(0);
  if ((env.flags & LOADED) == 0) throw std::runtime_error("not sequence data");
  const std::string song = "song " + std::to_string(options.index);
  if (songSelect(sys, 0, options.index) != 0) throw std::runtime_error("there is no " + song);
  // Where each play command stands, by the locate's count: a direct locate
  // of a stopped song puts songPos on the command itself.
  std::vector<const uint8_t *> plays;
  while (songLocate(sys, 0, static_cast<uint32_t>(plays.size()), 2) == 0)
    plays.push_back(env.player.songPos);
  if (songSelect(sys, 0, options.index) != 0) throw std::runtime_error("there is no " + song);
  songSwitch(sys, 0, 2);
  // A block starts in the call that leaves songPos behind its play command.
  int current = -1;
  uint64_t since = 0;
  const uint8_t *seen = nullptr;
  auto look = [&] {
    if (env.player.songPos == seen) return;
    seen = env.player.songPos;
    for (size_t k = 0; k < plays.size(); ++k)
      if (plays[k] + 3 == seen && (env.flags & SONG_MIDI) != 0) {
        current = static_cast<int>(k);
        since = driver.now();
      }
  };
  look();
  driver.take();
  while ((env.flags & SONG_PLAYING) != 0 && driver.nextTick() <= atUsec) {
    driver.tick();
    look();
    driver.take();
  }
  if ((env.flags & SONG_PLAYING) == 0 || current < 0)
    throw std::runtime_error("--start " + seconds(atUsec) + " is past the end of " + song +
                             ", at " + seconds(driver.now()));
  if (blockStartUsec != nullptr) *blockStartUsec = since;
  return static_cast<uint32_t>(current);
}

RenderSummary renderStream(const std::vector<uint8_t> &image, const RenderOptions &options,
                           const std::function<void(const MidiMessage &)> &sink,
                           const std::function<void(uint64_t)> &progress,
                           uint64_t progressEveryUsec) {
  Session s(image, options);
  RenderSummary r;
  r.intervalUsec = options.intervalUsec;
  s.driver().onLine = [&r](const Diagnostic &d) { r.lines.add(d.timeUsec, d.line); };
  s.setSink([&r, &sink](const MidiMessage &m) {
    ++r.messages;
    if (m.port < 16) ++r.perPort[m.port];
    sink(m);
  });
  s.start();
  if (progress) {
    // Progress is due at the first call at or past the next mark: a tick
    // count worked out once per report, not a time per call.
    const uint64_t interval = options.intervalUsec;
    const uint64_t every = std::max<uint64_t>(progressEveryUsec, 1);
    auto dueAt = [&](uint64_t usec) { return (usec + every + interval - 1) / interval; };
    uint64_t due = dueAt(0);
    while (s.run(due)) {
      progress(s.nowUsec());
      due = dueAt(s.nowUsec());
    }
  } else {
    s.run(UINT64_MAX);
  }
  r.durationUsec = s.endUsec();
  r.ended = s.ended();
  r.cut = s.cut();
  r.failure = s.failure();
  r.overruns = s.driver().overruns();
  if (progress) progress(r.durationUsec);
  return r;
}

RenderResult renderImage(const std::vector<uint8_t> &image, const RenderOptions &options,
                         const std::function<void(uint64_t)> &progress) {
  RenderResult r;
  std::vector<MidiMessage> messages;
  static_cast<RenderSummary &>(r) = renderStream(
      image, options, [&messages](const MidiMessage &m) { messages.push_back(m); }, progress);
  r.messages = std::move(messages);
  return r;
}

uint16_t smfDivision(uint32_t intervalUsec) {
  if (intervalUsec == 0) return 1000;
  uint32_t most = maxTempo / intervalUsec;
  return static_cast<uint16_t>(std::clamp<uint32_t>(most, 1, 1000));
}

std::vector<MidiMessage> silenceMessages(uint16_t port, uint64_t timeUsec) {
  std::vector<MidiMessage> out;
  for (uint8_t ch = 0; ch < 16; ++ch)
    for (uint8_t controller : {64, 123, 120})
      out.push_back(
          {timeUsec, port, MessageBytes::three(static_cast<uint8_t>(0xB0 | ch), controller, 0)});
  return out;
}

}  // namespace kelvora::host
