// The stages of turning one file's merged tracks into a MIDI block, and
// what they hand each other: build.cpp runs them in order, collect.cpp
// reads the input into items, loops.cpp settles the loop points,
// compress.cpp picks the smallest encoding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/builder/build.h"
#include "host/formats/smf.h"

namespace kelvora::host::stages {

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

inline bool isNoteOff(const Item &it) {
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

inline std::string at(uint32_t tick) { return "tick " + std::to_string(tick); }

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

struct LoopItems {
  std::vector<Item> items;      // loop starts and ends, ranked for the order stage
  std::vector<uint32_t> ticks;  // every tick that holds a loop point
};

class Encoder;

// What the channel events of the items use, for the channel choices.
Facts scan(const std::vector<Item> &items);

// 1. The merged events as block items, loop markers apart, meta events
// other than tempo and stray escapes left out unless kept, and
// continuation packets joined to their exclusive message.
Collected collect(const std::vector<const SmfEvent *> &merged, Origin origin,
                  const BuildOptions &options, const Notes &note);
// 2. An exclusive message whose last packet never came, closed.
void closeOpenExclusives(Collected &c, const Notes &note);
// 3. The one loop convention the block is built with (Auto: none found).
LoopStyle chooseLoopConvention(Collected &c, LoopStyle wanted, const Notes &note);
// Its name in the -v line: "none", "markers", "cc111", "cc116".
const char *styleName(LoopStyle s);
// 4. Exclusive events that hold a status byte, which no receiver takes.
void dropExclusivesHoldingStatusBytes(std::vector<Item> &items, const Notes &note);
// 5. The file's own NRPN selects that the player would read as loop markers.
void rewriteNrpnSelects(std::vector<Item> &items, NrpnPolicy policy, int spare, const Notes &note);
// 6. Loop markers paired into loop points.
LoopItems pairLoopMarkers(const Collected &c, int freeChannel, uint8_t loopCount,
                          const Notes &note);
// 7. The items in the order they play, loop points among them.
void orderItems(std::vector<Item> &items, const LoopItems &loops);
// 8. The smallest encoding, with or without a compression table.
Encoded chooseCompression(Encoder &encoder, const std::vector<Item> &items, bool keyPressure,
                          const BuildOptions &options, bool &compressed, const Notes &note);

}  // namespace kelvora::host::stages
