// The roll's scene, gathered while a render session plays tick by tick. The
// messages of each call become notes and volume curves at once; the rest is
// read from the slot's state and the repeat callback between calls:
//
// - Loop and song repeat jumps: the repeat callback, which the driver
//   consults at every loop end and song repeat that could jump.
// - The song's commands: the song interpreter runs them within one call,
//   from the song position before it to the one after it. Following the
//   decoded command list between the two, and taking each repeat command's
//   path from the callback's answers in the order they came, gives exactly
//   the commands run: a repeat jumps back only after a callback that said
//   yes, and one that is not asked (its count used up) goes on.
// - Block boundaries: the play commands on that path that started a block.
// - Bar lines and loop starts: the block's tick clock between calls, which
//   crosses the ticks of the block's bars (from its tempo map and time
//   signatures) and loop starts.
#include "host/outputs/roll.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "frame/format.h"
#include "host/builder/build.h"
#include "host/formats/disasm.h"
#include "host/formats/inspect.h"
#include "host/formats/seqdata.h"
#include "host/formats/smf.h"
#include "host/io/text.h"

namespace kelvora::host {

namespace {

constexpr uint8_t kMetaTimeSignature = 0x58;
constexpr size_t kMostBars = 100000;

// What the picture needs of one block, decoded before the render starts
// (inspection captures the library's console, which the driver owns while
// it lives).
struct BlockFacts {
  std::vector<std::pair<uint32_t, uint32_t>> bars;       // (tick, bar number), by tick
  std::vector<std::pair<uint32_t, uint8_t>> loopStarts;  // (tick, id), by tick
  std::vector<std::string> warnings;
  std::vector<HangingNote> hanging;
};

BlockFacts factsOf(const std::vector<uint8_t> &image, const BlockInfo &b) {
  BlockFacts f;
  uint16_t division = b.division;
  // Bars: 4/4 until a time signature says otherwise; a time signature
  // starts a new bar where it stands. Without a tempo event the block
  // plays at 120 bpm, and its ticks still make bars.
  std::vector<std::pair<uint32_t, uint32_t>> signatures{{0, 4 * uint32_t{division}}};
  auto visit = [&](const StreamEvent &e, const DecodedBlock &) {
    if (e.type != StreamEvent::Meta) return;
    if (e.metaType == kMetaTimeSignature && e.body.size() >= 2 && e.body[1] < 8 && e.body[0] != 0) {
      uint32_t length = 4u * division * e.body[0] >> e.body[1];
      if (length == 0 || signatures.size() >= kMostBars) return;
      if (signatures.back().first == e.tick)
        signatures.back().second = length;
      else
        signatures.emplace_back(e.tick, length);
    }
  };
  // The events are seen once and not kept: a long block costs no memory.
  DecodedBlock d = decodeBlock(image, b, false, visit);
  f.warnings = std::move(d.warnings);
  if (d.unlistedWarnings != 0)
    f.warnings.push_back("... and " + std::to_string(d.unlistedWarnings) + " more");
  f.hanging = std::move(d.hanging);
  for (const LoopPoint &p : d.loops)
    if (p.start) f.loopStarts.emplace_back(p.tick, p.id);
  std::stable_sort(f.loopStarts.begin(), f.loopStarts.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  if (division == 0) return f;
  uint32_t number = 1;
  for (size_t i = 0; i < signatures.size() && f.bars.size() < kMostBars; ++i) {
    uint32_t end = i + 1 < signatures.size() ? signatures[i + 1].first : d.endTick + 1;
    for (uint64_t t = signatures[i].first; t < end && f.bars.size() < kMostBars;
         t += signatures[i].second)
      f.bars.emplace_back(static_cast<uint32_t>(t), number++);
  }
  return f;
}

std::string repeatText(uint8_t count, uint32_t repeat) {
  if (count == 0) return "repeat " + std::to_string(repeat) + " (endless)";
  return "repeat " + std::to_string(repeat) + " of " + std::to_string(count);
}

class SceneBuilder {
 public:
  SceneBuilder(RollScene &scene, std::vector<BlockFacts> facts, const DecodedSong *song)
      : scene_(scene),
        facts_(std::move(facts)),
        song_(song),
        sounding_(16 * 16 * 128),
        lastNote_(16 * 16 * 128, -1) {
    if (song_ != nullptr)
      for (size_t i = 0; i < song_->commands.size(); ++i) {
        commandAt_[song_->commands[i].offset] = i;
        scene_.commandTexts.push_back(describeCommand(song_->commands[i]));
      }
    scene_.curves.push_back({-1, 0, {}});
  }

  // Full: the render goes no further, and the scene says so.
  bool full() const { return !scene_.leftOut.empty(); }

  // Called inside the library's call, for every repeat decision.
  void repeatDecided(const MidiEnv &env, const RepeatInfo &info, bool repeat, uint64_t now) {
    if (info.kind == 1) {
      auto start = reinterpret_cast<uintptr_t>(env.player.songStart);
      songEvents_.push_back(
          {static_cast<uint32_t>(info.position - start), info.count, info.iteration, repeat});
      return;
    }
    auto id = static_cast<uint8_t>(info.position);
    RollMark m;
    m.kind = repeat ? RollMarkKind::LoopRepeat : RollMarkKind::LoopLetGo;
    m.usec = now;
    m.id = id;
    m.count = info.count;
    m.block = env.selectedMidi;
    for (const LoopEntry &e : env.player.loops)
      if (e.id == id) {
        m.target = e.savedNextEventTick;
        break;
      }
    m.passUsec = passStart_[id];
    if (!room()) return;
    if (repeat) {
      // The clock stands at the loop end: a bar that begins there is played.
      followTicks(env, now);
      m.repeat = info.count == 0 ? ++endlessRepeats_[id] : info.iteration;
      passStart_[id] = now;
      jumped_ = true;
      jumpLow_ = std::min(jumpLow_, m.target);
      if (const BlockFacts *f = factsFor(m.block))
        for (const HangingNote &h : f->hanging)
          if (h.loopId == id) pendingLint_.push_back({m.block, h});
    } else {
      m.repeat = endlessRepeats_[id];
      endlessRepeats_[id] = 0;
    }
    scene_.marks.push_back(std::move(m));
  }

  // After every call into the library: its messages, then the state.
  void afterCall(Session &s, bool songMayHaveRun) {
    uint64_t now = s.nowUsec();
    MidiEnv &env = s.driver().env(0);
    // The song first: a block it started in this call owns the notes struck.
    if (song_ != nullptr && songMayHaveRun) walkSong(env, now);
    for (const MidiMessage &m : s.take()) message(m);
    followTicks(env, now);
    resolveLint(now);
    addPoint(scene_.curves.front(), now, env.player.masterVolume);
    jumped_ = false;
    jumpLow_ = UINT32_MAX;
    if (scene_.notes.size() >= kMostRollNotes)
      leaveOut(now, std::to_string(kMostRollNotes) + " notes");
  }

  void startBlock(uint64_t now, int32_t index) {
    scene_.blocks.push_back({now, index});
    newRun_ = true;
    passStart_.fill(now);
    endlessRepeats_.fill(0);
  }

  void finish(uint64_t end) {
    for (auto &open : sounding_)
      for (uint32_t i : open) {
        scene_.notes[i].offUsec = end;
        scene_.notes[i].open = true;
      }
  }

 private:
  struct SongEvent {
    uint32_t offset;  // behind the repeat record, from the song's start
    uint8_t count, iteration;
    bool repeat;
  };
  struct Lint {
    int32_t block;
    HangingNote note;
  };

  const BlockFacts *factsFor(int32_t block) const {
    if (block < 0 || static_cast<size_t>(block) >= facts_.size()) return nullptr;
    return &facts_[static_cast<size_t>(block)];
  }
  int32_t currentBlock() const { return scene_.blocks.empty() ? -1 : scene_.blocks.back().index; }

  // Room for one more mark, command, bar or curve point; when there is
  // none, the render stops after this call.
  bool room() {
    if (elements_ < kMostRollElements) {
      ++elements_;
      return true;
    }
    leaveOut(nowUsec_, std::to_string(kMostRollElements) + " marks, bars and commands");
    return false;
  }
  void leaveOut(uint64_t now, const std::string &what) {
    if (full()) return;
    scene_.leftOut = "nothing drawn past " + seconds(now) + ": the roll holds at most " + what;
  }

  void addPoint(RollCurve &c, uint64_t now, int value) {
    if (!c.points.empty() && c.points.back().value == value) return;
    if (!c.points.empty() && c.points.back().usec == now) {
      c.points.back().value = value;
      // Two changes in one call: the earlier one was never heard.
      if (c.points.size() >= 2 && c.points[c.points.size() - 2].value == value) c.points.pop_back();
      return;
    }
    if (room()) c.points.push_back({now, value});
  }

  std::vector<uint32_t> &soundingAt(uint16_t port, uint8_t channel, uint8_t key) {
    return sounding_[(size_t{port} * 16 + channel) * 128 + key];
  }
  void close(std::vector<uint32_t> &open, uint64_t now) {
    for (uint32_t i : open) scene_.notes[i].offUsec = now;
    open.clear();
  }

  void message(const MidiMessage &m) {
    nowUsec_ = m.timeUsec;
    if (m.exclusive() || m.bytes.size() < 2 || m.port >= 16) return;
    uint8_t kind = m.bytes[0] & 0xF0, channel = m.bytes[0] & 0x0F;
    uint8_t d1 = m.bytes[1] & 0x7F, d2 = m.bytes.size() > 2 ? m.bytes[2] & 0x7F : 0;
    if (kind == 0x90 && d2 != 0) {
      if (scene_.notes.size() >= kMostRollNotes) {
        leaveOut(m.timeUsec, std::to_string(kMostRollNotes) + " notes");
        return;
      }
      // A key struck again while it sounds starts a note of its own; the
      // note off that follows ends them all, as a synthesiser does.
      RollNote n;
      n.onUsec = n.offUsec = m.timeUsec;
      n.port = m.port;
      n.channel = channel;
      n.key = d1;
      n.velocity = d2;
      n.block = currentBlock();
      size_t at = (size_t{m.port} * 16 + channel) * 128 + d1;
      sounding_[at].push_back(static_cast<uint32_t>(scene_.notes.size()));
      lastNote_[at] = static_cast<int32_t>(scene_.notes.size());
      scene_.notes.push_back(n);
    } else if (kind == 0x80 || kind == 0x90) {
      close(soundingAt(m.port, channel, d1), m.timeUsec);
    } else if (kind == 0xB0 && (d1 == 120 || d1 == 123)) {
      for (uint8_t k = 0; k < 128; ++k) close(soundingAt(m.port, channel, k), m.timeUsec);
    } else if (kind == 0xC0) {
      std::vector<uint8_t> &seen = scene_.programs[channel];
      if (std::find(seen.begin(), seen.end(), d1) == seen.end()) seen.push_back(d1);
    } else if (kind == 0xB0 && d1 == 7) {
      size_t slot = size_t{m.port} * 16 + channel;
      if (curveOf_.size() <= slot) curveOf_.resize(slot + 1, 0);
      if (curveOf_[slot] == 0) {
        if (!room()) return;
        curveOf_[slot] = scene_.curves.size();
        scene_.curves.push_back({channel, m.port, {}});
      }
      addPoint(scene_.curves[curveOf_[slot]], m.timeUsec, d2);
    }
  }

  void walkSong(const MidiEnv &env, uint64_t now) {
    auto cur = static_cast<uint32_t>(env.player.songPos - env.player.songStart);
    size_t ev = 0;
    if (cur == songOffset_ && songEvents_.empty()) return;
    uint32_t off = songOffset_;
    // Every jump is announced by an event, so a walk longer than the
    // command list times the events plus one is lost: stop it.
    size_t most = (song_->commands.size() + 1) * (songEvents_.size() + 1);
    for (size_t steps = 0; steps < most; ++steps) {
      if (off == cur && ev == songEvents_.size() && steps != 0) break;
      auto at = commandAt_.find(off);
      if (at == commandAt_.end()) break;
      const SongCommand &c = song_->commands[at->second];
      if (room()) scene_.commands.push_back({now, off, static_cast<uint32_t>(at->second), true});
      lastRun_[off] = now;
      if (!c.error.empty()) break;
      if (c.op == kv::repeat) {
        uint32_t behind = off + kv::commandLength(c.op);
        if (ev < songEvents_.size() && songEvents_[ev].offset == behind) {
          songRepeat(songEvents_[ev++], c, now);
          off = songEvents_[ev - 1].repeat ? c.target : behind;
        } else {
          off = behind;
        }
        continue;
      }
      off += kv::commandLength(c.op);
      if (c.op == kv::playMidi) {
        if (off == cur && ev == songEvents_.size() && (env.flags & SONG_MIDI) != 0) {
          startBlock(now, c.value);
          break;
        }
        if (!scene_.commands.empty() && scene_.commands.back().offset == off - 3)
          scene_.commands.back().started = false;
        continue;
      }
      if (c.op == kv::control && c.value == kv::songEnd) break;
    }
    songOffset_ = cur;
    songEvents_.clear();
  }

  void songRepeat(const SongEvent &e, const SongCommand &c, uint64_t now) {
    RollMark m;
    m.kind = e.repeat ? RollMarkKind::SongRepeat : RollMarkKind::SongLetGo;
    m.usec = now;
    m.id = e.offset;
    m.target = c.target;
    m.count = e.count;
    m.block = currentBlock();
    auto last = lastRun_.find(c.target);
    m.passUsec = last == lastRun_.end() ? 0 : last->second;
    uint32_t &endless = songEndless_[e.offset];
    if (e.repeat) {
      m.repeat = e.count == 0 ? ++endless : e.iteration;
    } else {
      m.repeat = endless;
      endless = 0;
    }
    if (room()) scene_.marks.push_back(std::move(m));
  }

  // Bars and loop starts whose tick the block's clock reached since the
  // last look: after a call, and at a loop end before it jumps back.
  void followTicks(const MidiEnv &env, uint64_t now) {
    const BlockFacts *f = factsFor(currentBlock());
    if (f == nullptr || env.selectedMidi != currentBlock()) return;
    uint32_t cur = env.currentTick;
    // The first tick reached in this call: from the start in a new run or
    // after a rewind, from the loop start after a jump back.
    uint32_t low = lastTick_ + 1;
    if (newRun_ || (!jumped_ && cur < lastTick_)) low = 0;
    if (jumped_ && !newRun_) low = std::min(jumpLow_, cur);
    newRun_ = false;
    lastTick_ = cur;
    if (low > cur) return;
    // The bars and loop starts with ticks from low to cur.
    auto reached = [&](const auto &list, auto &&act) {
      auto it = std::lower_bound(list.begin(), list.end(), low,
                                 [](const auto &p, uint32_t t) { return p.first < t; });
      for (; it != list.end() && it->first <= cur; ++it) act(*it);
    };
    reached(f->bars, [&](const auto &b) {
      // At a jump back the clock crosses the bar at the loop end and the one
      // the music lands on within one call: one place holds one bar, the
      // one played on.
      if (!scene_.bars.empty() && scene_.bars.back().usec == now) {
        RollBar &last = scene_.bars.back();
        if (last.number != b.second) last = {now, b.second, last.landed || jumped_};
        return;
      }
      if (room()) scene_.bars.push_back({now, b.second, false});
    });
    reached(f->loopStarts, [&](const auto &l) { passStart_[l.second] = now; });
  }

  // Notes the loop lint warned about, once this call's messages are in:
  // the latest note of that channel and key that sounds at the jump.
  // One warning per block and lint line, counted at each note it marks.
  void resolveLint(uint64_t now) {
    for (const Lint &l : pendingLint_) {
      auto [at, added] = warningOf_.try_emplace({l.block, l.note.warning}, scene_.warnings.size());
      if (added) {
        RollWarning w;
        w.usec = now;
        w.block = l.block;
        w.text = "block " + std::to_string(l.block) + ": " +
                 facts_[static_cast<size_t>(l.block)].warnings[l.note.warning];
        scene_.warnings.push_back(std::move(w));
      }
      RollWarning &w = scene_.warnings[at->second];
      int32_t i = latestSounding(l.note.channel, l.note.key, now);
      if (i < 0) continue;
      RollNote &n = scene_.notes[static_cast<size_t>(i)];
      if (n.warning >= 0) continue;  // marked by another jump or line already
      n.warning = static_cast<int32_t>(at->second);
      if (w.note < 0) w.note = i;
      ++w.count;
    }
    pendingLint_.clear();
  }
  // The latest note of the channel and key on any port that sounds at now
  // (or ended in this call): the latest struck, since a note off ends every
  // earlier one too.
  int32_t latestSounding(uint8_t channel, uint8_t key, uint64_t now) const {
    int32_t best = -1;
    for (size_t port = 0; port < 16; ++port) {
      size_t at = (port * 16 + channel) * 128 + key;
      int32_t i = lastNote_[at];
      if (i <= best) continue;
      const RollNote &n = scene_.notes[static_cast<size_t>(i)];
      if (n.onUsec <= now && (n.offUsec >= now || !sounding_[at].empty())) best = i;
    }
    return best;
  }

  RollScene &scene_;
  std::vector<BlockFacts> facts_;
  const DecodedSong *song_;
  std::map<uint32_t, size_t> commandAt_;
  std::vector<std::vector<uint32_t>> sounding_;             // (port, channel, key) -> open notes
  std::vector<int32_t> lastNote_;                           // (port, channel, key) -> latest struck
  std::map<std::pair<int32_t, size_t>, size_t> warningOf_;  // (block, lint line) -> warning
  size_t elements_ = 0;
  uint64_t nowUsec_ = 0;
  std::vector<size_t> curveOf_;  // port x 16 + channel -> curve, 0: none

  uint32_t songOffset_ = 0;
  std::vector<SongEvent> songEvents_;
  std::map<uint32_t, uint64_t> lastRun_;      // song offset -> when it last ran
  std::map<uint32_t, uint32_t> songEndless_;  // endless song repeats: jumps so far
  std::array<uint64_t, 256> passStart_{};     // per loop id
  std::array<uint32_t, 256> endlessRepeats_{};
  std::vector<Lint> pendingLint_;

  bool newRun_ = false;
  bool jumped_ = false;
  uint32_t jumpLow_ = UINT32_MAX;
  uint32_t lastTick_ = 0;
};

}  // namespace

std::string markLabel(const RollMark &m) {
  auto times = [](uint32_t n) { return std::to_string(n) + (n == 1 ? " repeat" : " repeats"); };
  char to[16];
  std::snprintf(to, sizeof to, "%04x", m.target);
  switch (m.kind) {
    case RollMarkKind::LoopRepeat:
      return "loop " + std::to_string(m.id) + " " + repeatText(m.count, m.repeat) +
             ": back to tick " + std::to_string(m.target);
    case RollMarkKind::LoopLetGo:
      return "loop " + std::to_string(m.id) + " let go after " + times(m.repeat);
    case RollMarkKind::SongRepeat:
      return "song " + repeatText(m.count, m.repeat) + ": back to " + to;
    case RollMarkKind::SongLetGo:
      break;
  }
  return "song repeat let go after " + times(m.repeat);
}

std::string RollScene::commandText(const RollCommand &c) const {
  std::string t = c.command < commandTexts.size() ? commandTexts[c.command] : "?";
  return c.started ? t : t + " (does not start)";
}

RollScene buildRollScene(const std::vector<uint8_t> &image, const RenderOptions &options,
                         const std::string &title, uint64_t untilUsec,
                         const std::vector<uint8_t> *barsFrom) {
  checkRenderOptions(options);
  RollScene scene;
  scene.title = title;
  scene.options = options;

  std::vector<BlockFacts> facts;
  DecodedSong song;
  bool songs = false;
  {
    SequenceInfo info = inspectSequenceData(image);
    for (const BlockInfo &b : info.blocks) facts.push_back(factsOf(image, b));
    if (barsFrom != nullptr) {
      SequenceInfo kept = inspectSequenceData(*barsFrom);
      for (size_t i = 0; i < facts.size() && i < kept.blocks.size(); ++i)
        facts[i].bars = factsOf(*barsFrom, kept.blocks[i]).bars;
    }
    if (options.target == RenderTarget::Song && options.index < info.songs.size() &&
        info.songs[options.index].present) {
      song = decodeSong(image, info.songs[options.index].offset);
      songs = true;
    }
  }

  Session s(image, options);
  SceneBuilder b(scene, std::move(facts), songs ? &song : nullptr);
  Driver &driver = s.driver();
  driver.onRepeat = [&](size_t slot, const RepeatInfo &info, bool repeat) {
    b.repeatDecided(driver.env(slot), info, repeat, driver.now());
  };
  s.start();
  if (options.target == RenderTarget::Block) b.startBlock(0, static_cast<int32_t>(options.index));
  b.afterCall(s, true);
  bool more = true;
  while (!b.full() && s.nowUsec() < untilUsec && (more = s.step())) b.afterCall(s, true);
  if (!more) {
    // The last step either ticked (the end) or stopped at the cut, which
    // runs no song command.
    b.afterCall(s, !s.cut());
    scene.durationUsec = s.endUsec();
  } else {
    // Stopped early: the view ends here, or the scene is full.
    scene.durationUsec = s.nowUsec();
    scene.partial = true;
  }
  b.finish(scene.durationUsec);
  scene.ended = s.ended();
  scene.cut = s.cut();
  scene.failure = s.failure();
  scene.overruns = driver.overruns();
  scene.diagnostics = driver.diagnostics();
  driver.onRepeat = nullptr;
  return scene;
}

}  // namespace kelvora::host
