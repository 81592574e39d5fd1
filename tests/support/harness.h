// A complete client for tests: slots with sequence data and MidiEnv records,
// output ports with buffers, the console captured. Time enters only through
// tick(), so every timing test is exact.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/formats/seqdata.h"
#include "host/io/console_capture.h"
#include "kelvora/kelvora.h"

namespace kelvora::test {

class Harness {
 public:
  // One slot per image (an empty image gives a slot with no data), ports
  // output buffers of bufferSize bytes each (header included).
  explicit Harness(const std::vector<std::vector<uint8_t>> &images, int ports = 1,
                   uint32_t bufferSize = 4096)
      : envs_(new MidiEnv[images.size() == 0 ? 1 : images.size()]) {
    for (size_t i = 0; i < images.size(); ++i) {
      // Sequence data starts on a 4-byte boundary; keep a private aligned copy.
      data_.emplace_back((images[i].size() + 3) / 4, 0u);
      if (!images[i].empty()) std::memcpy(data_.back().data(), images[i].data(), images[i].size());
      std::memset(&envs_[i], 0xCD, sizeof(MidiEnv));  // the client's memory holds anything
      pairs_.push_back({static_cast<uint32_t>(images[i].size()),
                        images[i].empty() ? nullptr : data_.back().data()});
      pairs_.push_back({static_cast<uint32_t>(sizeof(MidiEnv)), &envs_[i]});
    }
    for (int p = 0; p < ports; ++p) {
      buffers_.emplace_back((bufferSize + 3) / 4, 0u);
      auto *b = reinterpret_cast<OutputBuffer *>(buffers_.back().data());
      b->size = bufferSize;
      b->used = 0xDEAD;
      bufs_.push_back({bufferSize, b});
    }
    table_ = {static_cast<int32_t>(pairs_.size()), pairs_.data(),
              static_cast<int32_t>(bufs_.size()), bufs_.data()};
    system_ = {2, &table_};
  }

  int init(uint32_t intervalUsec = 1000) { return seqInit(&system_, intervalUsec); }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) seqTick(&system_);
  }

  MidiSystem *system() { return &system_; }
  SystemTable &table() { return table_; }
  MidiEnv &env(int slot = 0) { return envs_[slot]; }
  PlayerState &ps(int slot = 0) { return envs_[slot].player; }
  const uint8_t *data(int slot = 0) {
    return reinterpret_cast<const uint8_t *>(data_[slot].data());
  }
  OutputBuffer *buffer(int port = 0) { return static_cast<OutputBuffer *>(bufs_[port].pointer); }

  // The bytes written to a port since the last take, and empties the buffer.
  std::vector<uint8_t> take(int port = 0) {
    OutputBuffer *b = buffer(port);
    const uint8_t *d = kelvoraOutputData(b);
    std::vector<uint8_t> out(d, d + b->used);
    b->used = 0;
    return out;
  }
  std::vector<uint8_t> peek(int port = 0) {
    OutputBuffer *b = buffer(port);
    const uint8_t *d = kelvoraOutputData(b);
    return {d, d + b->used};
  }

  const std::vector<std::string> &lines() const { return console_.lines(); }
  void clearLines() { console_.clear(); }
  std::string allLines() const {
    std::string s;
    for (const auto &l : console_.lines()) s += l;
    return s;
  }

 private:
  host::ConsoleCapture console_;
  std::vector<std::vector<uint32_t>> data_;
  std::unique_ptr<MidiEnv[]> envs_;
  std::vector<SizedRef> pairs_;
  std::vector<std::vector<uint32_t>> buffers_;
  std::vector<SizedRef> bufs_;
  SystemTable table_{};
  MidiSystem system_{};
};

// A complete image of one block with these events (the stream begins with a
// delta time) and, optionally, a compression table.
inline std::vector<uint8_t> blockImage(std::vector<uint8_t> events, uint16_t division = 96,
                                       std::vector<std::pair<uint8_t, uint8_t>> table = {}) {
  host::BlockSpec b;
  b.division = division;
  b.events = std::move(events);
  b.table = std::move(table);
  host::ImageOptions o;
  o.songChunk = false;
  return host::writeSequenceData({b}, {}, o).bytes;
}

// A minimal valid block: end of track at tick 0.
inline host::BlockSpec endOnlyBlock() {
  return host::BlockSpec{96, {0x00, 0xFF, 0x2F, 0x00}, {}, {}, {}, {}};
}

}  // namespace kelvora::test
