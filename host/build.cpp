#include "host/build.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>

#include "host/disasm.h"
#include "host/inspect.h"
#include "host/songscript.h"

namespace kelvora::host {

namespace {

enum class Kind { Channel, LoopStart, LoopEnd, Meta, Exclusive, Escape };

// One event of the block as it will be written, before encoding.
struct Item {
  uint32_t tick = 0;
  Kind kind = Kind::Channel;
  uint8_t status = 0;  // channel status; meta type for Kind::Meta
  std::vector<uint8_t> data;
  uint8_t loopId = 0;
  uint8_t loopChannel = 0;
  int rank = 3;      // order among the events of one tick that carries loop points
  uint64_t sub = 0;  // order within the rank
};

bool isNoteOff(const Item &it) {
  if (it.kind != Kind::Channel) return false;
  uint8_t kind = it.status & 0xF0;
  return kind == 0x80 || (kind == 0x90 && it.data.size() == 2 && it.data[1] == 0);
}

struct LoopMarker {
  uint32_t tick;
  bool start;
  int channel;  // from controller 111; -1 for a marker text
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
  Encoder(const std::vector<Item> &items, uint32_t endTick, uint8_t loopCount, bool guard)
      : items_(items), endTick_(endTick), loopCount_(loopCount), guard_(guard) {}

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
          control(it.loopChannel, kCtlLoopCount, loopCount_, guard_ ? 0 : delta, false);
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
    e.events = out_;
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
        emit(static_cast<uint8_t>(0xA0 | (k & 0x0F)), &c, 1, delta, false);
        return;
      }
    }
    size_t n = kind == 0x80 ? 1 : it.data.size();  // note off goes without its velocity
    emit(it.status, it.data.data(), n, delta);
  }

  void body(const std::vector<uint8_t> &data, uint32_t delta) {
    putVarLen(static_cast<uint32_t>(data.size()));
    out_.insert(out_.end(), data.begin(), data.end());
    putVarLen(delta);
  }

  const std::vector<Item> &items_;
  uint32_t endTick_;
  uint8_t loopCount_;
  bool guard_;
  const ComprMap *map_ = nullptr;
  std::vector<uint8_t> out_;
  uint8_t running_ = 0;
};

std::string at(uint32_t tick) { return "tick " + std::to_string(tick); }

}  // namespace

BuiltBlock buildBlock(const Smf &smf, const BuildOptions &options, const std::string &name) {
  BuiltBlock built;
  built.spec.division = smf.division;
  auto note = [&](const std::string &text) { built.notes.push_back(name + ": " + text); };

  std::vector<SmfEvent> merged = mergeTracks(smf);
  std::vector<Item> items;
  std::vector<LoopMarker> markers;
  std::map<uint16_t, size_t> openSysex;  // per track: exclusive event waiting for its 0xF7 packets
  uint32_t endTick = 0;
  uint16_t usedChannels = 0;
  bool keyPressure = false, ownLoopControllers = false, ownLoopSelect = false;

  for (const SmfEvent &e : merged) {
    endTick = std::max(endTick, e.tick);
    Item it;
    it.tick = e.tick;
    it.data = e.data;
    if (e.isChannel()) {
      uint8_t kind = e.kind();
      if (kind == 0xB0 && e.data[0] == kCtlLoopStartInFile) {
        markers.push_back({e.tick, true, e.channel()});
        continue;
      }
      usedChannels |= static_cast<uint16_t>(1u << e.channel());
      keyPressure |= kind == 0xA0;
      if (kind == 0xB0 && (e.data[0] == kCtlLoopId || e.data[0] == kCtlLoopCount))
        ownLoopControllers = true;
      if (kind == 0xB0 && e.data[0] == kCtlLoopSelect && e.data[1] <= 1) ownLoopSelect = true;
      it.status = e.status;
      items.push_back(std::move(it));
    } else if (e.status == 0xFF) {
      if (e.metaType == kMetaEndOfTrack) continue;  // one end of track is written, last
      if (e.metaType == kMetaMarker) {
        std::string text(e.data.begin(), e.data.end());
        if (text == "loopStart" || text == "loopEnd")
          markers.push_back({e.tick, text == "loopStart", -1});
      }
      if (e.metaType == kMetaTempo && e.data.size() != 3) {
        note("tempo event at " + at(e.tick) + " has " + std::to_string(e.data.size()) +
             " data bytes, not 3: dropped");
        continue;
      }
      if (e.metaType != kMetaTempo && !options.keepMeta) continue;
      it.kind = Kind::Meta;
      it.status = e.metaType;
      items.push_back(std::move(it));
    } else if (e.status == 0xF0) {
      it.kind = Kind::Exclusive;
      bool complete = !e.data.empty() && e.data.back() == 0xF7;
      if (!complete)
        openSysex[e.track] = items.size();
      else
        openSysex.erase(e.track);
      items.push_back(std::move(it));
    } else {  // 0xF7
      auto open = openSysex.find(e.track);
      if (open != openSysex.end()) {
        // A continuation packet: the player sends an exclusive message whole.
        auto &body = items[open->second].data;
        body.insert(body.end(), e.data.begin(), e.data.end());
        if (!e.data.empty() && e.data.back() == 0xF7) openSysex.erase(open);
      } else if (options.keepMeta) {
        it.kind = Kind::Escape;
        items.push_back(std::move(it));
      }
    }
  }

  // An exclusive message whose last packet never came would leave a receiver
  // waiting for its end: close it.
  for (const auto &[track, index] : openSysex) {
    items[index].data.push_back(0xF7);
    note("exclusive message at " + at(items[index].tick) + " (track " + std::to_string(track) +
         ") has no closing 0xF7: added");
  }

  // The player sends an exclusive body as it is stored, and a receiver takes
  // a byte with bit 7 set inside it (other than the closing 0xF7) as the
  // status of a new message: such an event is no valid MIDI, so it is dropped.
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

  // Loop points. Ids follow the nesting depth, so loops one after another
  // share id 0 and the player's 8 entries hold 8 nested levels.
  int freeChannel = 15;
  for (int c = 0; c < 16; ++c)
    if (!(usedChannels & (1u << c))) {
      freeChannel = c;
      break;
    }
  struct Open {
    uint32_t tick;
    uint8_t channel;
    uint64_t seq;
    bool dropped;
  };
  std::vector<Open> stack;
  std::vector<Item> loopItems;
  std::vector<uint32_t> loopTicks;
  uint64_t seq = 0;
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
    start.loopChannel = end.loopChannel = s.channel;
    loopTicks.push_back(s.tick);
    loopTicks.push_back(tick);
    loopItems.push_back(start);
    loopItems.push_back(end);
  };
  for (const LoopMarker &m : markers) {
    if (m.start) {
      bool tooDeep = stack.size() >= kMaxLoopDepth;
      if (tooDeep) note("loop start at " + at(m.tick) + " nested deeper than 8 loops: dropped");
      stack.push_back(
          {m.tick, static_cast<uint8_t>(m.channel < 0 ? freeChannel : m.channel), seq++, tooDeep});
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
      note("loop start at " + at(s.tick) + " never closed: it loops at the end, " + at(endTick));
    close(s, endTick, static_cast<uint8_t>(stack.size()));
  }
  if (!loopItems.empty() && ownLoopSelect)
    note(
        "the file uses controller 99 with value 0 or 1 itself; the player takes it for a loop "
        "marker");

  // Order: at ticks with loop points, notes that end there come first (they
  // belong to what went before), then loop ends, loop starts, and the rest.
  for (size_t i = 0; i < items.size(); ++i) {
    Item &it = items[i];
    bool loopTick = std::find(loopTicks.begin(), loopTicks.end(), it.tick) != loopTicks.end();
    it.rank = loopTick && isNoteOff(it) ? 0 : 3;
    it.sub = i;
  }
  items.insert(items.end(), loopItems.begin(), loopItems.end());
  std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
    return std::tie(a.tick, a.rank, a.sub) < std::tie(b.tick, b.rank, b.sub);
  });

  Encoder encoder(items, endTick, std::min<uint8_t>(options.loopCount, 127),
                  ownLoopControllers && !loopItems.empty());
  Encoded best = encoder.encode(nullptr);
  if (options.compress) {
    if (keyPressure) {
      note("no compression table: the file has key-pressure events, which a table would take over");
    } else {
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
      std::optional<Encoded> compressed;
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
          if (!compressed || e.size() < compressed->size()) compressed = std::move(e);
        }
        if (count == ranked.size()) break;
      }
      if (compressed && compressed->size() < best.size()) {
        best = std::move(*compressed);
        built.compressed = true;
      } else {
        note("no compression table: it would not make the block smaller");
      }
    }
  }
  built.spec.events = std::move(best.events);
  built.spec.table = std::move(best.table);
  return built;
}

BuildResult buildSequenceFiles(const std::vector<std::string> &inputs,
                               const std::string &songScript, const BuildOptions &options) {
  if (inputs.empty()) throw std::invalid_argument("no input files: give at least one .mid file");
  BuildResult result;
  std::vector<BlockSpec> blocks;
  for (const std::string &path : inputs) {
    BuiltBlock b = buildBlock(readSmfFile(path), options, path);
    blocks.push_back(std::move(b.spec));
    result.notes.insert(result.notes.end(), b.notes.begin(), b.notes.end());
  }
  std::vector<SongSpec> songs;
  ImageOptions imageOptions;
  imageOptions.songChunk = !songScript.empty();
  if (imageOptions.songChunk) {
    AssembledSongs assembled = assembleSongScriptFile(songScript);
    checkSongBlocks(assembled, blocks.size(), songScript);
    for (size_t i = 0; i < assembled.commands.size(); ++i)
      songs.push_back({assembled.commands[i], assembled.present[i]});
  }
  result.image = writeSequenceData(blocks, songs, imageOptions);
  // What info would warn about the loops, said at build time already.
  SequenceInfo info = inspectSequenceData(result.image.bytes);
  for (size_t i = 0; i < info.blocks.size() && i < inputs.size(); ++i)
    for (const std::string &w : decodeBlock(result.image.bytes, info.blocks[i], false).warnings)
      result.notes.push_back(inputs[i] + ": " + w);
  return result;
}

}  // namespace kelvora::host
