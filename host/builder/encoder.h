// The encoder of block items into the event stream, with or without a
// compression table.
#pragma once

#include "frame/format.h"
#include "host/builder/stages.h"

namespace kelvora::host::stages {

// Velocity to the table's 16 steps, which play back as 8q + 7.
inline uint8_t quantise(uint8_t velocity) {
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

}  // namespace kelvora::host::stages
