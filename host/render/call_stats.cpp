/*
 * Adds up what each call wrote and keeps two kinds of record: maxima per port, which may come from
 * different calls, and the figures of the one busiest call. Calls are told apart by time stamp
 * alone: a message with a new time closes the call before it, which folds its sums into the
 * records and clears them. Nothing follows the last call, so finish must run before the results
 * are read.
 */
#include "host/render/call_stats.h"

#include <algorithm>
#include <cstdio>

#include "host/io/text.h"

namespace kelvora::host {

uint32_t DeviceCost::of(const MessageBytes &b) {
  if (b.empty()) return 0;
  switch (b[0] & 0xF0) {
    case 0x80:
      return noteOff;
    case 0x90:
      // A note on with velocity 0 acts as a note off: 90 3C 00 costs 32, not 34.
      return b.size() > 2 && b[2] == 0 ? noteOff : noteOn;
    case 0xA0:
      return keyPressure;
    case 0xB0:
      if (b.size() < 2) return otherController;
      switch (b[1]) {
        case 7:
          return volume;
        case 1:
        case 10:
          return panOrModulation;
        case 91:
          return reverb;
        case 98:
        case 99:
        case 100:
        case 101:
          return parameterSelect;
        case 6:
        case 38:
          return dataEntry;
        default:
          return otherController;
      }
    case 0xC0:
      return program;
    case 0xD0:
      return channelPressure;
    case 0xE0:
      return pitchBend;
    default:
      // An empty message also gives 0, and add takes any 0 as exclusive.
      return 0;  // exclusive
  }
}

void CallStats::add(const MidiMessage &m) {
  if (open_ && m.timeUsec != usec_) closeCall();
  if (!open_) {
    open_ = true;
    usec_ = m.timeUsec;
  }
  // Ports above 15 are counted on port 15, which keeps the index inside the arrays.
  int p = std::min<int>(m.port, ports - 1);
  // What the library wrote: a note off goes into the buffer without its
  // velocity, which the host adds.
  size_t bytes = m.bytes.size() - (!m.bytes.empty() && (m.bytes[0] & 0xF0) == 0x80 ? 1 : 0);
  call_[p].bytes += bytes;
  ++call_[p].messages;
  ++callMessages_;
  uint32_t cost = DeviceCost::of(m.bytes);
  callInstructions_ += cost;
  callExclusive_ |= cost == 0;
}

void CallStats::closeCall() {
  // Makes finish harmless when nothing was added or when it is called twice.
  if (!open_) return;
  for (int p = 0; p < ports; ++p) {
    most_[p].bytes = std::max(most_[p].bytes, call_[p].bytes);
    most_[p].messages = std::max(most_[p].messages, call_[p].messages);
  }
  // Messages decide, not cost; on a tie the earlier call stays.
  if (callMessages_ > busiestMessages_) {
    busiestMessages_ = callMessages_;
    busiestUsec_ = usec_;
    for (int p = 0; p < ports; ++p) busiestPerPort_[p] = call_[p].messages;
    // The call's own cost is added once: 7 sounding note ons give 39 + 7 x 34 = 277.
    busiestInstructions_ = DeviceCost::playingCall + callInstructions_;
    busiestExclusive_ = callExclusive_;
  }
  for (Port &c : call_) c = {};
  callMessages_ = 0;
  callInstructions_ = 0;
  callExclusive_ = false;
  open_ = false;
}

std::vector<std::string> CallStats::report(uint32_t intervalUsec) const {
  std::vector<std::string> lines;
  std::string perPort;
  for (int p = 0; p < ports; ++p) {
    if (most_[p].messages == 0) continue;
    lines.push_back("stats: port " + std::to_string(p) + ": at most " +
                    std::to_string(most_[p].bytes) + " bytes and " +
                    std::to_string(most_[p].messages) + " messages in one call");
    if (busiestPerPort_[p] != 0)
      perPort += (perPort.empty() ? "" : ", ") + std::string("port ") + std::to_string(p) + ": " +
                 std::to_string(busiestPerPort_[p]);
  }
  if (busiestMessages_ == 0) {
    lines.push_back("stats: no call wrote a message");
    return lines;
  }
  lines.push_back("stats: busiest call at " + seconds(busiestUsec_) + ": " +
                  std::to_string(busiestMessages_) + " messages (" + perPort + ")");
  char share[64];
  // MHz times microseconds is the interval's cycles: 277 of 33 x 1000 prints as 0.8 %.
  std::snprintf(share, sizeof share, "%.1f %%",
                100.0 * static_cast<double>(busiestInstructions_) /
                    (static_cast<double>(DeviceCost::mhz) * intervalUsec));
  lines.push_back("stats: its device cost, estimated: " + std::to_string(busiestInstructions_) +
                  " MIPS I instructions, " + share + " of a " + std::to_string(intervalUsec) +
                  " us interval at " + std::to_string(DeviceCost::mhz) +
                  " MHz (per-event figures of docs/target.md; events that write nothing" +
                  (busiestExclusive_ ? " and exclusive messages" : "") + " not counted)");
  return lines;
}

}  // namespace kelvora::host
