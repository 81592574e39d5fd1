#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "host/builder/stages.h"

namespace kelvora::host::stages {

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

namespace {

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

}  // namespace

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

// Stage 4: the player sends an exclusive body as it is stored, and a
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

}  // namespace kelvora::host::stages
