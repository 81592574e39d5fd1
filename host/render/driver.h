// The virtual-time driver: a complete client of the library that runs on a
// clock of its own. It owns every table the library works on (slots with
// their sequence data and MidiEnv, one output buffer per port), calls seqInit
// and then seqTick as a real client would, and after every call takes the
// bytes out of every output buffer, stamped with the time of that call.
//
// Time starts at 0 when the client sets up and starts playback, and the k-th
// seqTick call happens at k x interval, as on a timer that fires once per
// interval: each call plays what has fallen due in the interval before it.
// Nothing here reads a wall clock, so a render is exact and repeatable; a
// real-time player simply waits for each tick's time.
//
// Only one Driver may exist at a time: the library's console sink and its
// notification records are module-wide, so two clients in one process could
// not tell their lines and callbacks apart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/render/message.h"
#include "kelvora/kelvora.h"

namespace kelvora::host {

// Splits bytes taken from one output buffer into messages and appends them to
// out, stamped with time and port. The stream is the library's: whole channel
// messages with their own status byte, note off as 2 bytes (expanded here to
// the standard 3), exclusive messages as 0xF0 and their body, which ends with
// 0xF7 or, for a body stored without it, right before the next status byte or
// at the end of the bytes. Returns the number of stray bytes skipped: a byte
// where a message should begin that begins none, or a message cut short.
size_t parseOutputStream(const uint8_t *data, size_t length, uint64_t timeUsec, uint16_t port,
                         std::vector<MidiMessage> &out);

// A console line of the library, with the time of the call that printed it.
struct Diagnostic {
  uint64_t timeUsec = 0;
  std::string line;  // without its newline
};

struct DriverOptions {
  uint32_t intervalUsec = 1000;
  int ports = 1;            // output ports 0 .. ports - 1 (at most 16 can be addressed)
  uint32_t bufferSize = 0;  // initial size of each buffer, header included; 0 picks one
};

class Driver {
 public:
  // One slot per image; an empty image gives a slot with no data.
  Driver(const std::vector<std::vector<uint8_t>> &images, DriverOptions options);
  ~Driver();
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  // seqInit with the interval; its result. Installs the repeat callback on
  // every slot (see followEndless) and collects whatever was printed.
  int32_t init();

  const MidiSystem *system() const { return &system_; }
  MidiEnv &env(size_t slot) { return envs_[slot]; }
  uint32_t intervalUsec() const { return options_.intervalUsec; }

  // The current time: that of the last seqTick call, 0 before the first.
  uint64_t now() const { return ticks_ * options_.intervalUsec; }
  uint64_t ticks() const { return ticks_; }
  // Time of the next seqTick call.
  uint64_t nextTick() const { return now() + options_.intervalUsec; }

  // Advances the clock by one interval and calls seqTick; takes every port's
  // bytes stamped with the new time.
  void tick() {
    ++ticks_;
    seqTick(&system_);
    collect();
  }
  // Takes the bytes that another operation (midiSwitch, a volume change, ...)
  // has just written, stamped with now(). Call it after every such operation.
  void collect() {
    if (anyBytes()) takeAll();
  }

  // The messages gathered since the last take, in time order, within one
  // call in port order. With a sink nothing is gathered: take is empty.
  std::vector<MidiMessage> take();
  // Hands every message to sink as each call produces it, in the order take
  // would give them, instead of gathering them; an empty function gathers
  // again. A render of any length then holds one call's messages at most.
  void setSink(std::function<void(const MidiMessage &)> sink) { sink_ = std::move(sink); }

  // Only the ports in mask (bit p: port p) are looked at after a call, for a
  // client that knows no other port can receive bytes (a render knows it
  // from its data: see addressablePorts). Default: every port.
  void scanOnly(uint16_t mask);

  // Endless loops (count 0) and endless song repeats are followed this many
  // times, then let go: the repeat callback answers 0 at the next arrival and
  // the count starts afresh for a later arrival at the same place. Counted
  // loops and repeats always play their count. Default: follow forever.
  void followEndless(uint32_t times) { followTimes_ = times; }
  // Called at every consultation of the repeat callback, with its answer.
  std::function<void(size_t slot, const RepeatInfo &, bool repeat)> onRepeat;

  // Messages lost because a buffer had no room: the library's overrun lines.
  size_t overruns() const { return overruns_; }
  // Every console line goes to onLine as it is printed, when it is set.
  std::function<void(const Diagnostic &)> onLine;
  // The first keptLines console lines; later ones are only counted, so that
  // a render that prints a line per call does not grow.
  static constexpr size_t keptLines = 256;
  const std::vector<Diagnostic> &diagnostics() const { return diagnostics_; }
  size_t lineCount() const { return lineCount_; }
  // The last line printed, and the last one that was not an overrun line:
  // the library's reason when it refuses data or stops on an error.
  const std::string &lastLine() const { return lastLine_; }
  const std::string &lastTrouble() const { return lastTrouble_; }
  // Stray bytes found in the output (see parseOutputStream): always 0 unless
  // the library's output is broken. A render fails on them (Session).
  size_t strayBytes() const { return strayBytes_; }
  // Current capacity of a port's buffer, header included. It grows whenever a
  // call filled more than half of it, so that no later call can overrun it
  // unless one call writes more than the whole buffer.
  uint32_t bufferSize(int port) const { return bufs_[static_cast<size_t>(port)].size; }

 private:
  static void consoleSink(const char *line, void *user);
  static int32_t repeatCallback(const RepeatInfo *info, uint32_t user);
  int32_t answerRepeat(size_t slot, const RepeatInfo &info);
  // Most calls write nothing at all: one pass over the used counts, a stride
  // apart in one block and with no branch per port, says so.
  bool anyBytes() const {
    const size_t s = strideBytes_;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(arena_.get());
    auto used = [](const uint8_t *at) { return reinterpret_cast<const OutputBuffer *>(at)->used; };
    // Music that stays on port 0, the usual case, reads one count.
    if (scanPortZero_) return used(b) != 0;
    const uint8_t *end = scanEnd_;
    uint32_t any = 0;
    do {
      any |= used(b) | used(b + s) | used(b + 2 * s) | used(b + 3 * s);
      b += 4 * s;
    } while (b != end);
    return any != 0;
  }
  void takeAll();
  void placeBuffers(const std::vector<uint32_t> &sizes);

  DriverOptions options_;
  size_t slotCount_ = 0;
  std::vector<std::vector<uint32_t>> data_;  // 4-byte aligned copies of the images
  std::unique_ptr<MidiEnv[]> envs_;
  std::vector<SizedRef> pairs_;
  std::unique_ptr<uint32_t[]> arena_;  // every port's buffer, strideBytes_ apart
  size_t strideBytes_ = 0;
  const uint8_t *scanEnd_ = nullptr;  // the scan's end: ports rounded up to four
  size_t scanPorts_ = 0;              // ports looked at after a call: 0 .. scanPorts_ - 1
  bool scanPortZero_ = false;         // port 0 alone
  std::vector<SizedRef> bufs_;
  SystemTable table_{};
  MidiSystem system_{};

  uint64_t ticks_ = 0;
  std::vector<MidiMessage> messages_;
  std::function<void(const MidiMessage &)> sink_;
  std::vector<Diagnostic> diagnostics_;
  size_t lineCount_ = 0;
  std::string lastLine_;
  std::string lastTrouble_;
  size_t overruns_ = 0;
  size_t strayBytes_ = 0;

  uint32_t followTimes_ = UINT32_MAX;
  // Arrivals at each endless loop or repeat: (slot, kind, position).
  std::map<std::tuple<size_t, uint8_t, uintptr_t>, uint32_t> arrivals_;
};

}  // namespace kelvora::host
