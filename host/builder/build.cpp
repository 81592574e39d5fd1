#include "host/builder/build.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "frame/format.h"
#include "host/formats/disasm.h"
#include "host/formats/input.h"
#include "host/formats/inspect.h"
#include "host/formats/songscript.h"

namespace kelvora::host {

namespace {

enum class Kind : uint8_t { Channel, LoopStart, LoopEnd, Meta, Exclusive, Escape };

// One event of the block as it will be written, before encoding: 32 bytes,
// the data in place unless it is long, as in SmfEvent.
struct Item {
  uint32_t tick = 0;
  uint32_t sub = 0;  // order within the rank
  Kind kind = Kind::Channel;
  uint8_t status = 0;  // channel status; meta type for Kind::Meta
  uint8_t loopId = 0;
  uint8_t loopChannel = 0;
  uint8_t loopCount = 0;   // loop ends: the repeat count, 0 = endless
  int8_t convention = -1;  // a loop controller of this LoopStyle, left out when it is used
  int8_t rank = 3;         // order among the events of one tick that carries loop points
  EventBytes data;
};
static_assert(sizeof(Item) == 32);

bool isNoteOff(const Item &it) {
  if (it.kind != Kind::Channel) return false;
  uint8_t kind = it.status & 0xF0;
  return kind == 0x80 || (kind == 0x90 && it.data.size() == 2 && it.data[1] == 0);
}

// The count of a loop start whose section plays once: there is no loop.
constexpr int kPlaysOnce = -2;

struct LoopMarker {
  uint32_t tick;
  bool start;
  int channel;  // from controller 111; -1 for a marker text
  LoopStyle style;
  int count = -1;  // a loop start's own count (0 = endless), -1: --loop-count's, or kPlaysOnce
  uint16_t track = 0;
};

// Where the compression table puts a note-on: entry k, reached by 0xAn with
// n = k & 0x0F and a byte whose high nibble is k >> 4.
using ComprMap = std::map<std::pair<uint8_t, uint8_t>, uint8_t>;

struct Encoded {
  std::vector<uint8_t> events;
  std::vector<std::pair<uint8_t, uint8_t>> table;
  size_t size() const { return events.size() + table.size() * 2; }
};

// Velocity to the table's 16 steps, which play back as 8q + 7.
uint8_t quantise(uint8_t velocity) {
  int q = (static_cast<int>(velocity) - 3) / 8;
  return static_cast<uint8_t>(std::clamp(q, 0, 15));
}

class Encoder {
 public:
  Encoder(const std::vector<Item> &items, uint32_t endTick, bool guard)
      : items_(items), endTick_(endTick), guard_(guard) {}

  Encoded encode(const ComprMap *map) {
    out_.clear();
    running_ = 0;
    map_ = map;
    putVarLen(items_.empty() ? endTick_ : items_[0].tick);
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item &it = items_[i];
      uint32_t next = i + 1 < items_.size() ? items_[i + 1].tick : endTick_;
      uint32_t delta = next - it.tick;
      switch (it.kind) {
        case Kind::Channel:
          channel(it, delta);
          break;
        case Kind::LoopStart:
          control(it.loopChannel, kCtlLoopSelect, 0, 0);
          control(it.loopChannel, kCtlLoopId, it.loopId, guard_ ? 0 : delta, false);
          if (guard_) control(it.loopChannel, kCtlLoopSelect, kLoopSelectNeutral, delta);
          break;
        case Kind::LoopEnd:
          control(it.loopChannel, kCtlLoopSelect, 1, 0);
          control(it.loopChannel, kCtlLoopId, it.loopId, 0);
          control(it.loopChannel, kCtlLoopCount, it.loopCount, guard_ ? 0 : delta, false);
          if (guard_) control(it.loopChannel, kCtlLoopSelect, kLoopSelectNeutral, delta);
          break;
        case Kind::Meta:
          out_.insert(out_.end(), {0xFF, it.status});
          body(it.data, delta);
          break;
        case Kind::Exclusive:
          // The player skips one byte between 0xF0 and the length.
          out_.insert(out_.end(), {0xF0, 0x00});
          body(it.data, delta);
          break;
        case Kind::Escape:
          out_.push_back(0xF7);
          body(it.data, delta);
          break;
      }
    }
    out_.insert(out_.end(), {0xFF, 0x2F, 0x00});
    Encoded e;
    e.events = std::move(out_);
    out_ = {};
    if (map != nullptr && !map->empty()) {
      uint8_t highest = 0;
      for (const auto &[msg, k] : *map) highest = std::max(highest, k);
      e.table.assign(highest + 1u, {0, 0});
      for (const auto &[msg, k] : *map) e.table[k] = msg;
    }
    return e;
  }

 private:
  void putVarLen(uint32_t v) { appendVarLen(out_, v); }

  // Writes a channel event from its status and data bytes. The last data
  // byte carries the zero-delta marker when the next event is at the same
  // tick; a 2-byte event can only carry it behind a written status byte.
  void emit(uint8_t status, const uint8_t *data, size_t n, uint32_t delta, bool mayMark = true) {
    bool mark = mayMark && delta == 0;
    if (status != running_ || (mark && n == 1)) out_.push_back(status);
    running_ = status;
    for (size_t i = 0; i < n; ++i) out_.push_back(data[i]);
    if (mark)
      out_.back() |= kZeroDeltaMarker;
    else
      putVarLen(delta);
  }

  void control(uint8_t channel, uint8_t controller, uint8_t value, uint32_t delta,
               bool mayMark = true) {
    uint8_t d[2] = {controller, value};
    emit(static_cast<uint8_t>(0xB0 | channel), d, 2, delta, mayMark);
  }

  void channel(const Item &it, uint32_t delta) {
    uint8_t kind = it.status & 0xF0;
    if (map_ != nullptr && kind == 0x90 && it.data[1] != 0) {
      auto found = map_->find({it.status, it.data[0]});
      if (found != map_->end()) {
        uint8_t k = found->second;
        uint8_t c = static_cast<uint8_t>((k & 0xF0) | quantise(it.data[1]));
        // A compressed byte below 0x80 never carries the marker: a zero delta is stored.
        emit(static_cast<uint8_t>(kv::comprStatus | (k & 0x0F)), &c, 1, delta, false);
        return;
      }
    }
    size_t n = kind == 0x80 ? 1 : it.data.size();  // note off goes without its velocity
    emit(it.status, it.data.data(), n, delta);
  }

  void body(const EventBytes &data, uint32_t delta) {
    putVarLen(static_cast<uint32_t>(data.size()));
    out_.insert(out_.end(), data.begin(), data.end());
    putVarLen(delta);
  }

  const std::vector<Item> &items_;
  uint32_t endTick_;
  bool guard_;
  const ComprMap *map_ = nullptr;
  std::vector<uint8_t> out_;
  uint8_t running_ = 0;
};

std::string at(uint32_t tick) { return "tick " + std::to_string(tick); }

using Notes = std::function<void(const std::string &)>;

// What the collecting stage finds in the input, for the later stages.
struct Collected {
  std::vector<Item> items;
  std::vector<LoopMarker> markers;       // of every convention; the loop stage picks one
  std::map<uint16_t, size_t> openSysex;  // per track: exclusive event waiting for its 0xF7 packets
  uint32_t endTick = 0;
  Origin origin = Origin::Smf;
  bool tempoAtStart = false;
};

// What the items hold, once the loop controllers in use are gone.
struct Facts {
  uint16_t usedChannels = 0;
  uint16_t parameterChannels = 0;  // channels with parameter selects or data entry
  bool keyPressure = false, ownLoopControllers = false;
};

Facts scan(const std::vector<Item> &items) {
  Facts f;
  for (const Item &it : items) {
    if (it.kind != Kind::Channel) continue;
    uint8_t kind = it.status & 0xF0, ch = it.status & 0x0F;
    f.usedChannels |= static_cast<uint16_t>(1u << ch);
    f.keyPressure |= kind == 0xA0;
    if (kind != 0xB0) continue;
    uint8_t c = it.data[0];
    if (c == kCtlLoopId || c == kCtlLoopCount) f.ownLoopControllers = true;
    if (c == kCtlLoopId || c == kCtlLoopCount || c == kCtlDataIncrement || c == kCtlDataDecrement ||
        c == kCtlNrpnLsb || c == kCtlLoopSelect || c == kCtlRpnLsb || c == kCtlRpnMsb)
      f.parameterChannels |= static_cast<uint16_t>(1u << ch);
  }
  return f;
}

bool sameText(const std::string &text, const char *word) {
  return std::equal(text.begin(), text.end(), word, word + std::strlen(word), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

// A controller of a loop convention becomes a marker of that convention;
// its style, or -1 for any other controller.
int8_t loopController(Collected &c, const SmfEvent &e, Origin origin) {
  uint8_t ctl = e.data[0], v = e.data[1];
  if (ctl == kCtlLoopStartInFile) {
    c.markers.push_back({e.tick, true, e.channel(), LoopStyle::Cc111, -1, e.track});
    return static_cast<int8_t>(LoopStyle::Cc111);
  }
  if (ctl < kCtlForLoop || ctl > kCtlSongLoopEnd) return -1;
  bool start = ctl == kCtlForLoop || ctl == kCtlSongLoopStart;
  if (origin == Origin::Xmi) {
    // FOR n plays the section n times in all, 0 endlessly; NEXT ends it.
    if (ctl <= kCtlNextLoop)
      c.markers.push_back({e.tick, start, -1, LoopStyle::Cc116,
                           !start   ? -1
                           : v == 1 ? kPlaysOnce
                                    : std::max(v - 1, 0),
                           0});
  } else if (start) {
    // Loop start n repeats the section n times, 0 endlessly; the loop end
    // is the value 127 only.
    c.markers.push_back({e.tick, true, -1, LoopStyle::Cc116, v, e.track});
  } else if (v == 127) {
    c.markers.push_back({e.tick, false, -1, LoopStyle::Cc116, -1, e.track});
  }
  return static_cast<int8_t>(LoopStyle::Cc116);
}

// Stage 1: the merged events as block items, loop markers apart, meta
// events other than tempo and stray escapes left out unless kept, and
// continuation packets joined to their exclusive message.
Collected collect(const std::vector<const SmfEvent *> &merged, Origin origin,
                  const BuildOptions &options, const Notes &note) {
  Collected c;
  c.origin = origin;
  c.items.reserve(merged.size());
  for (const SmfEvent *event : merged) {
    const SmfEvent &e = *event;
    c.endTick = std::max(c.endTick, e.tick);
    Item it;
    it.tick = e.tick;
    it.data = e.data;
    if (e.isChannel()) {
      uint8_t kind = e.kind();
      if (kind == 0xB0) it.convention = loopController(c, e, origin);
      it.status = e.status;
      c.items.push_back(std::move(it));
    } else if (e.status == 0xFF) {
      if (e.metaType == kMetaEndOfTrack) continue;  // one end of track is written, last
      if (e.metaType == kMetaMarker) {
        std::string text(e.data.begin(), e.data.end());
        bool start = sameText(text, "loopstart");
        if (start || sameText(text, "loopend"))
          c.markers.push_back({e.tick, start, -1, LoopStyle::Markers, -1, e.track});
      }
      if (e.metaType == kMetaTempo && e.data.size() != 3) {
        note("tempo event at " + at(e.tick) + " has " + std::to_string(e.data.size()) +
             " data bytes, not 3: dropped");
        continue;
      }
      if (e.metaType == kMetaTempo && e.tick == 0) c.tempoAtStart = true;
      if (e.metaType != kMetaTempo && !options.keepMeta) continue;
      it.kind = Kind::Meta;
      it.status = e.metaType;
      c.items.push_back(std::move(it));
    } else if (e.status == 0xF0) {
      it.kind = Kind::Exclusive;
      bool complete = !e.data.empty() && e.data.back() == 0xF7;
      if (!complete)
        c.openSysex[e.track] = c.items.size();
      else
        c.openSysex.erase(e.track);
      c.items.push_back(std::move(it));
    } else {  // 0xF7
      auto open = c.openSysex.find(e.track);
      if (open != c.openSysex.end()) {
        // A continuation packet: the player sends an exclusive message whole.
        auto &body = c.items[open->second].data;
        body.insert(body.end(), e.data.begin(), e.data.end());
        if (!e.data.empty() && e.data.back() == 0xF7) c.openSysex.erase(open);
      } else if (options.keepMeta) {
        it.kind = Kind::Escape;
        c.items.push_back(std::move(it));
      }
    }
  }
  return c;
}

// Stage 2: an exclusive message whose last packet never came would leave a
// receiver waiting for its end: close it.
void closeOpenExclusives(Collected &c, const Notes &note) {
  for (const auto &[track, index] : c.openSysex) {
    c.items[index].data.push_back(0xF7);
    note("exclusive message at " + at(c.items[index].tick) + " (track " + std::to_string(track) +
         ") has no closing 0xF7: added");
  }
  c.openSysex.clear();
}

// Stage 3: the player sends an exclusive body as it is stored, and a
// receiver takes a byte with bit 7 set inside it (other than the closing
// 0xF7) as the status of a new message: such an event is no valid MIDI, so
// it is dropped.
void dropExclusivesHoldingStatusBytes(std::vector<Item> &items, const Notes &note) {
  std::erase_if(items, [&](const Item &it) {
    if (it.kind != Kind::Exclusive) return false;
    auto end = it.data.end();
    if (!it.data.empty() && it.data.back() == 0xF7) --end;
    auto bad = std::find_if(it.data.begin(), end, [](uint8_t b) { return (b & 0x80) != 0; });
    if (bad == end) return false;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", *bad);
    note("exclusive event at " + at(it.tick) + " holds the status byte 0x" + hex + ": dropped");
    return true;
  });
}

const char *styleName(LoopStyle s) {
  switch (s) {
    case LoopStyle::Markers:
      return "markers";
    case LoopStyle::Cc111:
      return "cc111";
    case LoopStyle::Cc116:
      return "cc116";
    case LoopStyle::Auto:
      break;
  }
  return "none";
}

const char *styleWords(LoopStyle s) {
  switch (s) {
    case LoopStyle::Markers:
      return "loopStart/loopEnd markers";
    case LoopStyle::Cc111:
      return "controller 111";
    case LoopStyle::Cc116:
      return "controllers 116/117";
    case LoopStyle::Auto:
      break;
  }
  return "no loop points";
}

std::string tickList(const std::vector<uint32_t> &ticks) {
  std::string s = ticks.size() == 1 ? "tick " : "ticks ";
  for (size_t i = 0; i < ticks.size() && i < 8; ++i)
    s += (i ? ", " : "") + std::to_string(ticks[i]);
  if (ticks.size() > 8) s += ", ... (" + std::to_string(ticks.size()) + " in all)";
  return s;
}

// Stage: the one loop convention the block is built with. Its markers stay
// for the pairing stage and its controllers leave the stream; the other
// conventions' controllers play on as they are. A file holding more than
// one is reported with the ticks of each.
LoopStyle chooseLoopConvention(Collected &c, LoopStyle wanted, const Notes &note) {
  std::map<LoopStyle, std::vector<uint32_t>> found;
  for (const LoopMarker &m : c.markers) found[m.style].push_back(m.tick);
  LoopStyle chosen = wanted;
  if (chosen == LoopStyle::Auto)
    for (LoopStyle s : {LoopStyle::Markers, LoopStyle::Cc116, LoopStyle::Cc111})
      if (found.count(s) != 0) {
        chosen = s;
        break;
      }
  bool clash = found.size() > 1 || (found.size() == 1 && found.count(chosen) == 0);
  if (clash) {
    std::string what;
    for (const auto &[style, ticks] : found)
      what += std::string(what.empty() ? "" : "; ") + styleWords(style) + " at " + tickList(ticks);
    note(std::string("loop conventions: ") + what + "; built with " + styleWords(chosen) +
         " (--loop-style " + (wanted == LoopStyle::Auto ? "auto" : styleName(wanted)) + ")");
  }
  std::erase_if(c.markers, [&](const LoopMarker &m) { return m.style != chosen; });
  std::erase_if(c.items, [&](const Item &it) {
    return it.convention >= 0 && static_cast<LoopStyle>(it.convention) == chosen;
  });
  if (chosen == LoopStyle::Cc116) {
    // Each track of a multi-track file carries its own loop controllers;
    // the block loops as one, so the same point on another track is the
    // same loop point. At one tick, loop ends go before loop starts.
    std::vector<LoopMarker> kept;
    for (const LoopMarker &m : c.markers) {
      bool twin = std::any_of(kept.begin(), kept.end(), [&](const LoopMarker &k) {
        return k.tick == m.tick && k.start == m.start && k.track != m.track;
      });
      if (!twin) kept.push_back(m);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const LoopMarker &a, const LoopMarker &b) {
      return std::tie(a.tick, a.start) < std::tie(b.tick, b.start);
    });
    c.markers = std::move(kept);
  }
  return c.markers.empty() ? LoopStyle::Auto : chosen;
}

// Stage: the file's own NRPN selects that the player would read as loop
// markers. The player shares one selection state among all channels and
// acts on data entry (6, 38) only after controller 99 with value 0 or 1, so
// keeping one means following it at once with the null parameter number
// (99 = 127, 98 = 127) on a channel that does no parameter changes: the
// player's selection moves away from 0 and 1, while the channel that sent
// the NRPN keeps its parameter number and receives its data entry as
// before. With no such channel, or when asked, the select and the changes
// after it on its channel (98, 6, 38, 96, 97, until the next 99, 100 or
// 101 there) are left out.
bool isLoopSelect(const Item &it) {
  return it.kind == Kind::Channel && (it.status & 0xF0) == 0xB0 && it.data[0] == kCtlLoopSelect &&
         it.data[1] <= 1;
}

void rewriteNrpnSelects(std::vector<Item> &items, NrpnPolicy policy, int spare, const Notes &note) {
  // Without a select nothing changes: no copy of the items.
  if (std::none_of(items.begin(), items.end(), isLoopSelect)) return;
  bool drop = policy == NrpnPolicy::Drop || spare < 0;
  std::vector<Item> out;
  out.reserve(items.size());
  uint16_t dropping = 0;  // channels whose parameter changes are being left out
  size_t told = 0, count = 0;
  for (Item &it : items) {
    bool control = it.kind == Kind::Channel && (it.status & 0xF0) == 0xB0;
    uint8_t ch = it.status & 0x0F, ctl = control ? it.data[0] : 0;
    bool select = isLoopSelect(it);
    if (control && (ctl == kCtlLoopSelect || ctl == kCtlRpnLsb || ctl == kCtlRpnMsb))
      dropping &= static_cast<uint16_t>(~(1u << ch));
    if (!select) {
      bool change = control && (ctl == kCtlNrpnLsb || ctl == kCtlLoopId || ctl == kCtlLoopCount ||
                                ctl == kCtlDataIncrement || ctl == kCtlDataDecrement);
      if (!(change && (dropping & (1u << ch)))) out.push_back(std::move(it));
      continue;
    }
    ++count;
    if (told < 8) {
      ++told;
      std::string what = "controller 99 = " + std::to_string(it.data[1]) + " (an NRPN select) at " +
                         at(it.tick) + ", channel " + std::to_string(ch) +
                         ", would read as a loop " + (it.data[1] == 0 ? "start" : "end") + ": ";
      if (!drop)
        what += "kept, with the null select on channel " + std::to_string(spare) + " after it";
      else if (spare < 0)
        what += "left out with its parameter changes (no channel is free for a null select)";
      else
        what += "left out with its parameter changes";
      note(what);
    }
    if (drop) {
      dropping |= static_cast<uint16_t>(1u << ch);
      continue;
    }
    uint32_t tick = it.tick;
    out.push_back(std::move(it));
    for (uint8_t c : {kCtlLoopSelect, kCtlNrpnLsb}) {
      Item n;
      n.tick = tick;
      n.status = static_cast<uint8_t>(0xB0 | spare);
      n.data = {c, kLoopSelectNeutral};
      out.push_back(std::move(n));
    }
  }
  if (count > told)
    note("and " + std::to_string(count - told) + " more NRPN selects with MSB 0 or 1 " +
         (drop ? "left out" : "kept with the null select"));
  items = std::move(out);
}

struct LoopItems {
  std::vector<Item> items;      // loop starts and ends, ranked for the order stage
  std::vector<uint32_t> ticks;  // every tick that holds a loop point
};

// Stage 4: loop markers paired into loop points. Ids follow the nesting
// depth, so loops one after another share id 0 and the player's 8 entries
// hold 8 nested levels.
LoopItems pairLoopMarkers(const Collected &c, int freeChannel, uint8_t loopCount,
                          const Notes &note) {
  struct Open {
    uint32_t tick;
    uint8_t channel;
    uint32_t seq;
    bool dropped;
    uint8_t count;
  };
  std::vector<Open> stack;
  LoopItems loops;
  uint32_t seq = 0;
  auto close = [&](const Open &s, uint32_t tick, uint8_t id) {
    if (s.dropped) return;
    if (tick == s.tick) {
      note("loop at " + at(tick) + " has no length: dropped");
      return;
    }
    Item start, end;
    start.kind = Kind::LoopStart;
    start.tick = s.tick;
    start.rank = 2;
    start.sub = s.seq;
    end.kind = Kind::LoopEnd;
    end.tick = tick;
    end.rank = 1;
    end.sub = seq++;
    start.loopId = end.loopId = id;
    end.loopCount = s.count;
    start.loopChannel = end.loopChannel = s.channel;
    loops.ticks.push_back(s.tick);
    loops.ticks.push_back(tick);
    loops.items.push_back(start);
    loops.items.push_back(end);
  };
  for (const LoopMarker &m : c.markers) {
    if (m.start) {
      bool tooDeep = stack.size() >= kMaxLoopDepth;
      if (tooDeep) note("loop start at " + at(m.tick) + " nested deeper than 8 loops: dropped");
      if (m.count == kPlaysOnce)
        note("loop start at " + at(m.tick) + " plays its section once: no loop");
      uint8_t count = static_cast<uint8_t>(std::min(m.count < 0 ? loopCount : m.count, 127));
      stack.push_back({m.tick, static_cast<uint8_t>(m.channel < 0 ? freeChannel : m.channel), seq++,
                       tooDeep || m.count == kPlaysOnce, count});
    } else if (stack.empty()) {
      note("loop end at " + at(m.tick) + " has no loop start: dropped");
    } else {
      Open s = stack.back();
      stack.pop_back();
      close(s, m.tick, static_cast<uint8_t>(stack.size()));
    }
  }
  while (!stack.empty()) {
    Open s = stack.back();
    stack.pop_back();
    if (!s.dropped)
      note("loop start at " + at(s.tick) + " never closed: it loops at the end, " + at(c.endTick));
    close(s, c.endTick, static_cast<uint8_t>(stack.size()));
  }
  return loops;
}

// Stage 5: at ticks with loop points, notes that end there come first (they
// belong to what went before), then loop ends, loop starts, and the rest.
void orderItems(std::vector<Item> &items, const LoopItems &loops) {
  for (size_t i = 0; i < items.size(); ++i) {
    Item &it = items[i];
    bool loopTick = std::find(loops.ticks.begin(), loops.ticks.end(), it.tick) != loops.ticks.end();
    it.rank = loopTick && isNoteOff(it) ? 0 : 3;
    it.sub = static_cast<uint32_t>(i);
  }
  if (loops.items.empty()) return;  // every rank 3, sub in order: already sorted
  items.reserve(items.size() + loops.items.size());
  items.insert(items.end(), loops.items.begin(), loops.items.end());
  std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
    return std::tie(a.tick, a.rank, a.sub) < std::tie(b.tick, b.rank, b.sub);
  });
}

// Stage 6: the smallest encoding, with a compression table for the most
// frequent note-ons when asked for and when it pays.
Encoded chooseCompression(Encoder &encoder, const std::vector<Item> &items, bool keyPressure,
                          const BuildOptions &options, bool &compressed, const Notes &note) {
  Encoded best = encoder.encode(nullptr);
  compressed = false;
  if (!options.compress) return best;
  if (keyPressure) {
    note("no compression table: the file has key-pressure events, which a table would take over");
    return best;
  }
  std::map<std::pair<uint8_t, uint8_t>, uint32_t> counts;
  for (const Item &it : items)
    if (it.kind == Kind::Channel && (it.status & 0xF0) == 0x90 && it.data[1] != 0)
      ++counts[{it.status, it.data[0]}];
  std::vector<std::pair<uint32_t, std::pair<uint8_t, uint8_t>>> ranked;
  for (const auto &[msg, n] : counts)
    if (n >= 2) ranked.push_back({n, msg});
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto &a, const auto &b) { return a.first > b.first; });
  // Two ways to place the entries: the most frequent sharing one 0xAn
  // status (running status between them), or packed for a short table.
  // The smallest block wins, and no table at all when none pays.
  std::optional<Encoded> candidate;
  for (size_t count : {8u, 16u, 32u, 64u, 128u}) {
    count = std::min(count, ranked.size());
    for (bool shared : {true, false}) {
      ComprMap map;
      for (size_t j = 0; j < count; ++j) {
        size_t k = shared ? (j % 8) << 4 | j / 8 : j;
        map[ranked[j].second] = static_cast<uint8_t>(k);
      }
      if (map.empty()) continue;
      Encoded e = encoder.encode(&map);
      if (!candidate || e.size() < candidate->size()) candidate = std::move(e);
    }
    if (count == ranked.size()) break;
  }
  if (candidate && candidate->size() < best.size()) {
    compressed = true;
    return std::move(*candidate);
  }
  note("no compression table: it would not make the block smaller");
  return best;
}

}  // namespace

namespace {

// consumed: the file itself, when the caller has no more use for it; its
// events are let go once the items hold them, which halves the peak memory.
BuiltBlock build(const Smf &smf, Smf *consumed, const BuildOptions &options,
                 const std::string &name) {
  BuiltBlock built;
  built.spec.division = smf.division;
  Notes note = [&](const std::string &text) { built.notes.push_back(name + ": " + text); };

  Collected c = collect(mergeOrder(smf), smf.origin, options, note);
  if (consumed != nullptr) consumed->tracks = {};
  built.tempoAtStart = c.tempoAtStart;
  closeOpenExclusives(c, note);  // before any stage moves the items it points into
  built.loops = styleName(chooseLoopConvention(c, options.loopStyle, note));
  dropExclusivesHoldingStatusBytes(c.items, note);
  // Loop markers from texts go on the first channel the music leaves
  // free, and so does the null select after the file's own NRPNs; failing
  // that, loops go on channel 15 and the select on a channel that makes no
  // parameter changes.
  Facts before = scan(c.items);
  int freeChannel = -1, spare = -1;
  for (int ch = 15; ch >= 0; --ch) {
    if (!(before.usedChannels & (1u << ch))) freeChannel = ch;
    if (!(before.parameterChannels & (1u << ch))) spare = ch;
  }
  if (freeChannel >= 0) spare = freeChannel;
  rewriteNrpnSelects(c.items, options.nrpn, spare, note);
  Facts facts = scan(c.items);
  LoopItems loops = pairLoopMarkers(c, freeChannel < 0 ? 15 : freeChannel, options.loopCount, note);
  orderItems(c.items, loops);
  Encoder encoder(c.items, c.endTick, facts.ownLoopControllers && !loops.items.empty());
  Encoded best =
      chooseCompression(encoder, c.items, facts.keyPressure, options, built.compressed, note);
  built.spec.events = std::move(best.events);
  built.spec.table = std::move(best.table);
  return built;
}

}  // namespace

BuiltBlock buildBlock(const Smf &smf, const BuildOptions &options, const std::string &name) {
  return build(smf, nullptr, options, name);
}

BuiltBlock buildBlock(Smf &&smf, const BuildOptions &options, const std::string &name) {
  return build(smf, &smf, options, name);
}

namespace {

// Builds the inputs, each read by readInput(k) and named inputs[k] in the
// messages, and the song script into one image.
BuildResult buildInputs(const std::vector<std::string> &inputs,
                        const std::function<InputFile(size_t)> &readInput,
                        const std::string &songScript, const BuildOptions &options) {
  if (inputs.empty()) throw std::invalid_argument("no input files: give at least one .mid file");
  BuildResult result;
  std::vector<BlockSpec> blocks;
  std::vector<std::string> names;  // per block, for the messages
  std::vector<bool> tempoAtStart;
  for (size_t input = 0; input < inputs.size(); ++input) {
    const std::string &path = inputs[input];
    InputFile in = readInput(input);
    std::string line = path + ": " + in.format;
    for (size_t k = 0; k < in.sequences.size(); ++k) {
      std::string name =
          in.sequences.size() == 1 ? path : path + ", sequence " + std::to_string(k + 1);
      BuiltBlock b = buildBlock(std::move(in.sequences[k]), options, name);
      line += (k == 0 ? "; " : ", ") + std::string("block ") + std::to_string(blocks.size()) +
              " loops by " + b.loops;
      blocks.push_back(std::move(b.spec));
      names.push_back(name);
      tempoAtStart.push_back(b.tempoAtStart);
      result.notes.insert(result.notes.end(), b.notes.begin(), b.notes.end());
    }
    result.verbose.push_back(line);
  }
  std::vector<SongSpec> songs;
  ImageOptions imageOptions;
  imageOptions.songChunk = !songScript.empty();
  if (imageOptions.songChunk) {
    AssembledSongs assembled = assembleSongScriptFile(songScript);
    checkSongBlocks(assembled, blocks.size(), songScript);
    for (size_t i = 0; i < assembled.commands.size(); ++i)
      songs.push_back({assembled.commands[i], assembled.present[i]});
    // The song hands its tempo to each block as it starts; a tempo event of
    // the block at tick 0 replaces it at once.
    for (const SongPlay &p : assembled.plays)
      if (p.tempoLine != 0 && p.block < tempoAtStart.size() && tempoAtStart[p.block])
        result.notes.push_back(
            songScript + ":" + std::to_string(p.tempoLine) + ": tempo has no effect on block " +
            std::to_string(p.block) + " (played at line " + std::to_string(p.line) +
            "): " + names[p.block] + " sets its own tempo at tick 0 (see docs/song-script.md)");
  }
  result.image = writeSequenceData(blocks, songs, imageOptions);
  result.blocks = blocks.size();
  // What info would warn about the loops, said at build time already.
  SequenceInfo info = inspectSequenceData(result.image.bytes);
  for (size_t i = 0; i < info.blocks.size() && i < names.size(); ++i)
    for (const std::string &w : decodeBlock(result.image.bytes, info.blocks[i], false).warnings)
      result.notes.push_back(names[i] + ": " + w);
  return result;
}

}  // namespace

BuildResult buildSequenceFiles(const std::vector<std::string> &inputs,
                               const std::string &songScript, const BuildOptions &options) {
  return buildInputs(
      inputs, [&](size_t k) { return readInputFile(inputs[k]); }, songScript, options);
}

BuildResult buildSequenceBytes(const std::vector<uint8_t> &bytes, const std::string &name,
                               const BuildOptions &options) {
  return buildInputs(
      {name}, [&](size_t) { return readInput(bytes, name); }, "", options);
}

}  // namespace kelvora::host
