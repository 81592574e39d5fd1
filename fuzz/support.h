// Shared pieces of the player fuzz targets: a small reader for the input
// bytes, a client whose every piece of memory sits in a heap block of exactly
// its size (so the sanitizer sees any access past an end), callbacks that
// check what the library hands them, and the invariants checked after every
// call into the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelvora/kelvora.h"

namespace kelvora::fuzz {

// Reports a broken invariant with the call that broke it and aborts, so that
// libFuzzer records the input.
[[noreturn]] void fail(const char *call, const std::string &what);

// Reads the input from the front; past the end every read gives 0.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  size_t left() const { return n_; }
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  std::vector<uint8_t> bytes(size_t n);
  std::vector<uint8_t> rest() { return bytes(n_); }

 private:
  const uint8_t *p_;
  size_t n_;
};

// A copy of a data image in a heap block of exactly its size, starting
// `misalign` bytes into the block (0 keeps the 4-byte alignment of the data).
class ExactImage {
 public:
  ExactImage(const std::vector<uint8_t> &bytes, unsigned misalign);
  const uint8_t *begin() const { return data_; }
  const uint8_t *end() const { return data_ + size_; }
  uint32_t size() const { return size_; }
  bool holds(const void *p, size_t n) const;

 private:
  std::unique_ptr<uint8_t[]> block_;
  uint8_t *data_ = nullptr;
  uint32_t size_ = 0;
};

// How the client's callbacks answer; changed by the fuzz input as it goes.
struct CallbackPlan {
  bool installed = false;
  uint8_t chMode = 0;            // 0 pass, 1 drop every third, 2 move channel, 3 raw message
  uint32_t repeatAnswers = ~0u;  // bit i: answer to the i-th repeat question (cycling)
  uint8_t metaAnswers = 0xFF;    // bit i: answer to the i-th meta event (cycling)
  uint8_t excAnswers = 0xFF;
};

class Client {
 public:
  // One slot per image, ports output buffers of the given sizes (header
  // included; sizes below 8 give a buffer that can take nothing).
  Client(std::vector<std::vector<uint8_t>> images, unsigned misalign,
         const std::vector<uint32_t> &bufferSizes, uint8_t envFill);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  MidiSystem *system() { return &system_; }
  int slots() const { return static_cast<int>(envs_.size()); }
  MidiEnv &env(int slot) { return *envs_[static_cast<size_t>(slot)]; }
  const ExactImage &image(int slot) const { return *images_[static_cast<size_t>(slot)]; }
  int ports() const { return static_cast<int>(buffers_.size()); }
  OutputBuffer *buffer(int port) {
    return reinterpret_cast<OutputBuffer *>(buffers_[static_cast<size_t>(port)].get());
  }

  // Installs (or clears) the callbacks of every slot according to plan.
  void applyPlan(const CallbackPlan &plan);
  // The consumer takes the bytes out of every buffer.
  void drain();

  // Called around every library call: resets the step counters, and after
  // the call checks every invariant, naming the call when one breaks.
  void before(const char *call);
  void after(const char *call);
  // After seqTick also the timing invariants of a playing block.
  void afterTick();

  // Set once the slot's player fields hold values the library wrote.
  bool midiSelectedOnce[2] = {false, false};
  bool songSelectedOnce[2] = {false, false};
  bool initialised = false;

  // Counted per call: callback invocations and console lines.
  uint64_t steps = 0;
  // For a seqTick: MIDI ticks the playing slots may run in it, at the tick
  // periods before and after the call (set by the caller, 0 otherwise).
  uint64_t tickAllowance = 0;
  uint64_t midiTicksAllowed(uint32_t intervalX128) const;
  CallbackPlan plan;
  uint32_t chCalls = 0, metaCalls = 0, excCalls = 0, repeatCalls = 0;

  bool insideSomeImage(const void *p, size_t n) const;

  // Every console line, when asked for.
  bool keepLines = false;
  std::vector<std::string> lines;

 private:
  std::vector<std::unique_ptr<ExactImage>> images_;
  std::vector<std::unique_ptr<MidiEnv>> envs_;
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
  std::vector<SizedRef> pairs_;
  std::vector<SizedRef> bufs_;
  SystemTable table_{};
  MidiSystem system_{};
  const char *call_ = "";
};

// The client the callbacks and the console sink report to.
Client *current();

// Calls fn between client.before(name) and client.after(name). A watchdog
// armed for the whole input names the call that was running if it fires.
template <typename Fn>
auto guarded(Client &client, const char *name, Fn fn) {
  client.before(name);
  auto r = fn();
  client.after(name);
  return r;
}

// Every call must return having made at most this many callbacks and
// console lines, plus, for a seqTick, what the MIDI ticks it may run allow
// (Client::tickAllowance): a block whose tick is a few microseconds long
// runs a hundred thousand MIDI ticks in one call, each of which may replay
// a loop section and print an overrun line per message and port.
constexpr uint64_t maxStepsPerCall = uint64_t{1} << 22;

// Builds the input of a player target from its parts (the seed tool uses
// it, the targets parse the same layout):
//   u8 config, u16 interval, u8 envFill, port sizes (u16 each),
//   callback plan (u8 chMode, u32 repeat, u8 meta, u8 exc),
//   u8 op count, 6 bytes per op (u8 code, u8 slot, u32 arg),
//   then the payload: the raw image, or the structured description.
struct Op {
  uint8_t code;
  uint8_t slot;
  uint32_t arg;
};

// config bits.
constexpr uint8_t cfgStructured = 0x01;  // payload is a structured description
constexpr uint8_t cfgMisalignMask = 0x06;
constexpr uint8_t cfgTwoSlots = 0x08;
constexpr uint8_t cfgPortsShift = 4;  // bits 4-5: ports - 1
constexpr uint8_t cfgCallbacks = 0x40;

struct PlayerInput {
  uint8_t config = 0;
  uint16_t interval = 1000;
  uint8_t envFill = 0xCD;
  std::vector<uint16_t> portSizes;
  CallbackPlan plan;
  std::vector<Op> ops;
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> encode(const PlayerInput &in);
PlayerInput decode(const uint8_t *data, size_t size);

// Structured payload: blocks and songs that the sequence-data writer lays
// out, so that the fuzzer reaches deep into event streams and songs while
// the raw form exercises the container itself.
struct StructuredBlock {
  uint16_t division = 96;
  std::vector<std::pair<uint8_t, uint8_t>> table;
  bool overrideMode = false, overrideSize = false, overrideOffset = false;
  uint16_t mode = 0, tableSize = 0;
  uint32_t streamOffset = 0;
  std::vector<uint8_t> events;
};
struct StructuredSong {
  bool present = true;
  std::vector<uint8_t> commands;
};
std::vector<uint8_t> encodeStructured(const std::vector<StructuredBlock> &blocks,
                                      const std::vector<StructuredSong> &songs);
// The image the writer makes of a structured payload; empty when the writer
// refuses the description.
std::vector<uint8_t> buildStructured(const std::vector<uint8_t> &payload);

// Runs a whole player input: sets up the client, then the ops, mapping each
// op code through the target's table of operations.
enum class Action : uint8_t {
  midiSelect,
  midiSwitch,
  midiLocate,
  midiSetTempo,
  midiSetTempoScale,
  midiSetVolumeScale,
  midiSetChannelVolume,
  midiGetters,
  seqLoad,
  toggleLoopsOff,
  drain,
  setPortMasks,
  setPlan,
  seqInit,
  tick,
  tickBurst,
  songSelect,
  songSwitch,
  songLocate,
  songSetMasterVolume,
  songSetVolume,
  songSetTempo,
  songSetTempoScale
};
void runPlayer(const uint8_t *data, size_t size, const Action (&actions)[16]);

}  // namespace kelvora::fuzz
