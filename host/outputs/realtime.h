// Playing a session in real time: the library's tick on the wall clock, with
// what each tick wrote sent at once, the lateness of every tick counted, and
// every sounding note ended when playback is interrupted.
#pragma once

#include <array>
#include <bitset>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "host/render/driver.h"
#include "host/render/render.h"

namespace kelvora::host {

// How late the ticks were, in a histogram of fixed size: its memory does not
// grow with the length of the music.
class LatenessStats {
 public:
  static constexpr uint64_t bucketUsec = 10;
  static constexpr size_t buckets = 20000;  // 10 us steps up to 200 ms, then one overflow

  void add(uint64_t lateUsec, uint32_t intervalUsec);
  uint64_t count() const { return count_; }
  uint64_t largestUsec() const { return largest_; }
  // Ticks later than one interval: their messages left after the next
  // tick's time.
  uint64_t laterThanInterval() const { return laterThanInterval_; }
  // The lateness that fraction q of the ticks did not exceed, to the bucket
  // above (an upper bound); the largest past the last bucket.
  uint64_t percentileUsec(double q) const;
  // "N ticks: largest X us late, 99th percentile Y us, Z later than one interval (I us)"
  std::string summary(uint32_t intervalUsec) const;

 private:
  std::vector<uint32_t> histogram_ = std::vector<uint32_t>(buckets + 1, 0);
  uint64_t count_ = 0;
  uint64_t largest_ = 0;
  uint64_t laterThanInterval_ = 0;
};

// Waits on CLOCK_MONOTONIC for absolute deadlines counted from start(): no
// error adds up from one wait to the next, as it would with summed relative
// sleeps.
class TickClock {
 public:
  void start();
  // Returns once usec microseconds have passed since start(), or at once when
  // interrupted is set (by a signal handler; the wait is cut short by it).
  // Gives how late it returned, 0 when interrupted.
  uint64_t waitUntil(uint64_t usec, const volatile std::sig_atomic_t &interrupted);
  // Microseconds since start().
  uint64_t elapsedUsec() const;

 private:
  timespec start_{};
};

// Real-time scheduling (SCHED_FIFO) and memory locked against paging, each
// when the system allows it. The lines say what was not granted and why.
struct RealTimeGrant {
  bool scheduling = false;
  bool locked = false;
  std::vector<std::string> refused;
};
RealTimeGrant enterRealTime();

// The notes sounding on each port and channel, from the messages sent.
class SoundingNotes {
 public:
  void track(const MidiMessage &m);
  // A note off (velocity 64) for every note sounding, stamped with timeUsec,
  // port by port; then nothing is sounding.
  std::vector<MidiMessage> release(uint64_t timeUsec);
  bool any() const { return on_.any(); }

 private:
  static constexpr size_t ports = 16;
  std::bitset<ports * 16 * 128> on_;
};

// Plays a started session on a clock: waitUntil(t) returns once t
// microseconds have passed since the start (a real player sleeps; a test
// need not), each tick's messages go to send at once and in order, whatever
// the lateness. When interrupted becomes non-zero, playback stops through
// the library (which releases its used channels), every note still sounding
// gets its note off, and every channel of every port used gets sustain off,
// all notes off and all sound off (silenceMessages). Returns true when it was
// interrupted.
bool playInRealTime(Session &session, const std::function<void(const MidiMessage &)> &send,
                    const std::function<void(uint64_t usec)> &waitUntil,
                    const volatile std::sig_atomic_t &interrupted);

}  // namespace kelvora::host
