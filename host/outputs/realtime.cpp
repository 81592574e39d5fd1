#include "host/outputs/realtime.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvora::host {

namespace {

constexpr int64_t nsPerSec = 1000000000;

int64_t toNs(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * nsPerSec + t.tv_nsec; }

timespec fromNs(int64_t ns) {
  timespec t;
  t.tv_sec = static_cast<time_t>(ns / nsPerSec);
  t.tv_nsec = static_cast<long>(ns % nsPerSec);
  return t;
}

// Below the JACK server's default real-time priority (10) and its clients'
// (5 under it), so that the player never pre-empts the graph it feeds.
constexpr int playerPriority = 4;

}  // namespace

void LatenessStats::add(uint64_t lateUsec, uint32_t intervalUsec) {
  ++count_;
  largest_ = std::max(largest_, lateUsec);
  if (lateUsec > intervalUsec) ++laterThanInterval_;
  ++histogram_[std::min<uint64_t>(lateUsec / bucketUsec, buckets)];
}

uint64_t LatenessStats::percentileUsec(double q) const {
  if (count_ == 0) return 0;
  uint64_t want = static_cast<uint64_t>(q * static_cast<double>(count_) + 0.999999);
  want = std::clamp<uint64_t>(want, 1, count_);
  uint64_t seen = 0;
  for (size_t b = 0; b < buckets; ++b) {
    seen += histogram_[b];
    if (seen >= want) return std::min<uint64_t>((b + 1) * bucketUsec, largest_);
  }
  return largest_;
}

std::string LatenessStats::summary(uint32_t intervalUsec) const {
  return std::to_string(count_) + " ticks: largest " + std::to_string(largest_) +
         " us late, 99th percentile " + std::to_string(percentileUsec(0.99)) + " us, " +
         std::to_string(laterThanInterval_) + " later than one interval (" +
         std::to_string(intervalUsec) + " us)";
}

void TickClock::start() { clock_gettime(CLOCK_MONOTONIC, &start_); }

uint64_t TickClock::elapsedUsec() const {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>((toNs(now) - toNs(start_)) / 1000);
}

uint64_t TickClock::waitUntil(uint64_t usec, const volatile std::sig_atomic_t &interrupted) {
  const int64_t deadline = toNs(start_) + static_cast<int64_t>(usec) * 1000;
  const timespec at = fromNs(deadline);
  while (!interrupted) {
    int err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    if (err == 0) break;
    if (err != EINTR) break;  // cannot happen with a valid deadline; do not spin
  }
  if (interrupted) return 0;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t late = toNs(now) - deadline;
  return late > 0 ? static_cast<uint64_t>(late / 1000) : 0;
}

RealTimeGrant enterRealTime() {
  RealTimeGrant g;
  sched_param p{};
  p.sched_priority = std::max(sched_get_priority_min(SCHED_FIFO), playerPriority);
  if (sched_setscheduler(0, SCHED_FIFO, &p) == 0)
    g.scheduling = true;
  else
    g.refused.push_back(std::string("no real-time scheduling (SCHED_FIFO): ") +
                        std::strerror(errno) + "; ticks may be late on a busy machine");
  // Pages are locked as they are first touched (MCL_ONFAULT): what the player
  // uses stays in memory, and the libraries' untouched pages and the JACK
  // server's shared segment (over 100 MB, mapped by every client) are not
  // made resident for it.
  if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0)
    g.locked = true;
  else
    g.refused.push_back(std::string("memory not locked (mlockall): ") + std::strerror(errno) +
                        "; a page fault may delay a tick");
  return g;
}

void SoundingNotes::track(const MidiMessage &m) {
  if (m.port >= ports || m.bytes.size() < 3) return;
  uint8_t kind = m.bytes[0] & 0xF0;
  if (kind != 0x80 && kind != 0x90) return;
  size_t bit = (static_cast<size_t>(m.port) * 16 + (m.bytes[0] & 0x0F)) * 128 + (m.bytes[1] & 0x7F);
  on_.set(bit, kind == 0x90 && m.bytes[2] != 0);
}

std::vector<MidiMessage> SoundingNotes::release(uint64_t timeUsec) {
  std::vector<MidiMessage> out;
  for (size_t bit = 0; bit < on_.size(); ++bit) {
    if (!on_.test(bit)) continue;
    auto port = static_cast<uint16_t>(bit / (16 * 128));
    auto channel = static_cast<uint8_t>((bit / 128) % 16);
    auto key = static_cast<uint8_t>(bit % 128);
    out.push_back(
        {timeUsec, port,
         MessageBytes::three(static_cast<uint8_t>(0x80 | channel), key, noteOffVelocity)});
  }
  on_.reset();
  return out;
}

bool playInRealTime(Session &session, const std::function<void(const MidiMessage &)> &send,
                    const std::function<void(uint64_t)> &waitUntil,
                    const volatile std::sig_atomic_t &interrupted) {
  std::vector<bool> used;
  SoundingNotes sounding;
  auto out = [&](const MidiMessage &m) {
    if (m.port >= used.size()) used.resize(m.port + 1u, false);
    used[m.port] = true;
    sounding.track(m);
    send(m);
  };
  auto sendAll = [&] {
    for (const MidiMessage &m : session.take()) out(m);
  };
  sendAll();
  while (!interrupted) {
    // A late tick is played all the same, in its turn: nothing is skipped
    // to catch up, so no message is lost or moves before another.
    waitUntil(session.nowUsec() + session.driver().intervalUsec());
    if (interrupted) break;
    bool more = session.step();
    sendAll();
    if (!more) break;
  }
  if (!interrupted) return false;
  session.stop();
  sendAll();
  for (const MidiMessage &m : sounding.release(session.nowUsec())) send(m);
  if (used.empty()) used.push_back(true);
  for (size_t p = 0; p < used.size(); ++p)
    if (used[p])
      for (const MidiMessage &m : silenceMessages(static_cast<uint16_t>(p), session.nowUsec()))
        send(m);
  return true;
}

}  // namespace kelvora::host
