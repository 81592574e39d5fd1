// Helpers shared by the MIDI player's tests: an event-stream builder and a
// one-block player whose data ends exactly where its stream ends.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "frame/env.h"
#include "midi/player.h"
#include "support/harness.h"

namespace kelvora::test {

using Bytes = std::vector<uint8_t>;

// Builds an event stream: every event is given with the delta time in front
// of it; after() adds raw bytes (for events whose marker saves the delta).
struct Track {
  Bytes bytes;
  Track &ev(uint32_t delta, const Bytes &event) {
    host::appendVarLen(bytes, delta);
    return raw(event);
  }
  Track &raw(const Bytes &b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Track &loopStart(uint32_t delta, uint8_t id) {
    return ev(delta, {0xB0, 99, 0}).ev(0, {0xB0, 6, id});
  }
  Track &loopEnd(uint32_t delta, uint8_t id, uint8_t count) {
    return ev(delta, {0xB0, 99, 1}).ev(0, {0xB0, 6, id}).ev(0, {0xB0, 38, count});
  }
  Track &end(uint32_t delta = 0) { return ev(delta, {0xFF, 0x2F, 0x00}); }
};

// Every channel message a slot produced, with the tick it was sent at.
struct Sent {
  uint32_t tick;
  uint32_t msg;
};

// One slot, one block. The data's extent ends with the last stream byte, so a
// stream cut short really runs into the end of the data.
struct Player {
  std::unique_ptr<Harness> h;
  host::DataImage image;

  explicit Player(const Bytes &events, std::vector<std::pair<uint8_t, uint8_t>> table = {},
                  uint16_t division = 96, int ports = 1, uint32_t bufferSize = 4096) {
    host::BlockSpec b;
    b.division = division;
    b.events = events;
    b.table = std::move(table);
    host::ImageOptions o;
    o.songChunk = false;
    image = host::writeSequenceData({b}, {}, o);
    h = std::make_unique<Harness>(std::vector<Bytes>{image.bytes}, ports, bufferSize);
    h->table().slotPairs[0].size = image.streamOffsets[0] + static_cast<uint32_t>(events.size());
    EXPECT_EQ(h->init(), 0);
    EXPECT_EQ(midiSelect(h->system(), 0, 0), 0);
    h->clearLines();
  }

  MidiEnv &env() { return h->env(); }
  PlayerState &ps() { return h->ps(); }
  kv::DataExtent data() { return kv::slotExtent(h->system(), 0); }
  uint32_t offset(const uint8_t *p) { return static_cast<uint32_t>(p - h->data()); }
  uint32_t streamOffset() { return image.streamOffsets[0]; }

  // playEnv at the given tick, with or without the port list.
  int play(uint32_t tick, bool ports = true) {
    env().currentTick = tick;
    int r = kv::playEnv(env(), ports ? &h->table() : nullptr, data());
    kv::flushOverruns();  // as the library call around it would
    return r;
  }
};

}  // namespace kelvora::test
