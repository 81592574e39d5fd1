// What the busiest calls of a render wrote: per output port the most bytes
// and messages one seqTick call left in the port's buffer (the buffer a
// device client needs so that nothing is lost), and the call with the most
// messages, with what those messages cost the device by the per-event
// figures measured on the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/render/message.h"

namespace kelvora::host {

// MIPS I instructions of one playing call and of each kind of channel
// message, as `make bench-target` counts them on the target (the tables
// "Instructions on the target" and "Each kind of channel event" of
// docs/target.md). Events that write nothing (tempo, loop markers, other
// meta events) cannot be seen from the messages and are not counted, so
// the estimate is a floor.
struct DeviceCost {
  static constexpr uint32_t playingCall = 39;
  static constexpr uint32_t noteOn = 34, noteOff = 32, keyPressure = 44;
  static constexpr uint32_t volume = 49, panOrModulation = 45, reverb = 39;
  // A controller of no row of its own costs as pan and modulation do.
  static constexpr uint32_t parameterSelect = 29, dataEntry = 45, otherController = 45;
  static constexpr uint32_t program = 37, channelPressure = 36, pitchBend = 43;
  static constexpr uint32_t mhz = 33;  // one instruction a cycle
  // The figure of one message; 0 for an exclusive message (not measured).
  static uint32_t of(const MessageBytes &bytes);
};

class CallStats {
 public:
  static constexpr int ports = 16;
  // Messages in the order the driver hands them on: one call's messages
  // share its time and come together.
  void add(const MidiMessage &m);
  void finish() { closeCall(); }

  struct Port {
    size_t bytes = 0, messages = 0;  // the most one call wrote
  };
  const Port &port(int p) const { return most_[p]; }
  uint64_t busiestUsec() const { return busiestUsec_; }
  size_t busiestMessages() const { return busiestMessages_; }
  size_t busiestOnPort(int p) const { return busiestPerPort_[p]; }
  uint64_t busiestInstructions() const { return busiestInstructions_; }
  bool busiestHasExclusive() const { return busiestExclusive_; }

  // The report, a line each, for an interval of intervalUsec:
  //   "stats: port 0: at most 18 bytes and 7 messages in one call"
  //   "stats: busiest call at 0.000 s: 7 messages (port 0: 7)"
  //   "stats: its device cost, estimated: 519 MIPS I instructions, 1.6 % of
  //    a 1000 us interval at 33 MHz (per-event figures of docs/target.md;
  //    events that write nothing not counted)"
  std::vector<std::string> report(uint32_t intervalUsec) const;

 private:
  void closeCall();
  bool open_ = false;
  uint64_t usec_ = 0;
  Port call_[ports] = {};
  Port most_[ports] = {};
  size_t callMessages_ = 0;
  uint64_t callInstructions_ = 0;
  bool callExclusive_ = false;
  uint64_t busiestUsec_ = 0;
  size_t busiestMessages_ = 0;
  size_t busiestPerPort_[ports] = {};
  uint64_t busiestInstructions_ = 0;
  bool busiestExclusive_ = false;
};

}  // namespace kelvora::host
