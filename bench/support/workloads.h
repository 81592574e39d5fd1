// A benchmark client of the library (slots, output ports, a silent console)
// and the synthetic music that the benchmarks play besides the corpus.
#pragma once

#include <cstdint>
#include <vector>

#include "kelvora/kelvora.h"
#include "support/consumer.h"

namespace kelvora::bench {

// Console lines (the tempo line, errors) are formatted as usual and then
// dropped, so the benchmarks pay for them without printing; the count says
// whether any appeared.
class QuietConsole {
 public:
  QuietConsole();
  ~QuietConsole();
  QuietConsole(const QuietConsole &) = delete;
  QuietConsole &operator=(const QuietConsole &) = delete;
  static uint64_t lines();
};

class Client {
 public:
  // slots slots; slot i plays images[i % images.size()] (the images are kept
  // once, 4-byte aligned, and shared). ports output buffers of bufferSize
  // bytes each, header included.
  Client(const std::vector<std::vector<uint8_t>> &images, size_t slots, uint32_t bufferSize,
         int ports = 1);

  int init(uint32_t intervalUsec) { return seqInit(&system_, intervalUsec); }
  const MidiSystem *system() const { return &system_; }
  MidiEnv &env(size_t slot) { return envs_[slot]; }
  OutputBuffer *buffer(int port = 0) {
    return reinterpret_cast<OutputBuffer *>(buffers_[static_cast<size_t>(port)].data());
  }
  size_t slots() const { return envs_.size(); }
  // midiSelect and midiSwitch 1; false when either refuses.
  bool startBlock(size_t slot, uint32_t index);
  // Hands a port's bytes to the consumer and empties the buffer; the bytes.
  uint32_t drain(Consumer &c, int port = 0);
  // As a client that forwards each message: every message of a port's
  // buffer to the consumer one by one (the peers' way of delivering), then
  // the buffer emptied; the messages.
  uint32_t drainMessages(Consumer &c, int port = 0);

 private:
  std::vector<std::vector<uint32_t>> images_;
  std::vector<MidiEnv> envs_;
  std::vector<SizedRef> pairs_;
  std::vector<std::vector<uint32_t>> buffers_;
  std::vector<SizedRef> bufferRefs_;
  SystemTable table_{};
  MidiSystem system_{};
};

// Sequence data with the single block `events` (an event stream starting
// with its delta time).
std::vector<uint8_t> imageOf(const std::vector<uint8_t> &events, uint16_t division = 96);

// A dense block: ticks ticks, perTick channel events at each (a chord of
// note-ons under running status, then its note-offs, all tied by the
// zero-delta marker), then end of track. Holds ticks x perTick events.
std::vector<uint8_t> denseEvents(uint32_t ticks, uint32_t perTick);

// A tune: ticks ticks with a note on and its note off every step ticks,
// turn by turn on channels 0-3, and a modulation controller every 4 steps,
// then end of track.
std::vector<uint8_t> tuneEvents(uint32_t ticks, uint32_t step);

// Sequence data with the given blocks (event streams, division 96) and one
// song (its command bytes).
std::vector<uint8_t> imageWithSong(const std::vector<std::vector<uint8_t>> &blocks,
                                   const std::vector<uint8_t> &song);

// An endless block: a note on and off every 12 ticks inside a loop that
// repeats for ever (loop start, 96 ticks, endless loop end), so a slot plays
// for as long as a benchmark runs.
std::vector<uint8_t> endlessEvents();

}  // namespace kelvora::bench
