#include <algorithm>
#include <map>
#include <tuple>

#include "host/builder/stages.h"

namespace kelvora::host::stages {

namespace {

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

bool isLoopSelect(const Item &it) {
  return it.kind == Kind::Channel && (it.status & 0xF0) == 0xB0 && it.data[0] == kCtlLoopSelect &&
         it.data[1] <= 1;
}

}  // namespace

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

// Stage 3: the one loop convention the block is built with. Its markers stay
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

// Stage 5: the file's own NRPN selects that the player would read as loop
// markers. The player shares one selection state among all channels and
// acts on data entry (6, 38) only after controller 99 with value 0 or 1, so
// keeping one means following it at once with the null parameter number
// (99 = 127, 98 = 127) on a channel that does no parameter changes: the
// player's selection moves away from 0 and 1, while the channel that sent
// the NRPN keeps its parameter number and receives its data entry as
// before. With no such channel, or when asked, the select and the changes
// after it on its channel (98, 6, 38, 96, 97, until the next 99, 100 or
// 101 there) are left out.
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

// Stage 6: loop markers paired into loop points. Ids follow the nesting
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

// Stage 7: at ticks with loop points, notes that end there come first (they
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

}  // namespace kelvora::host::stages
