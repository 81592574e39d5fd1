// The Standard MIDI File of a render, written as the render runs: format 1,
// one track per output port that carried a message (in port order; a render
// with no message gives one empty track), each named "port N"; one file tick
// is one tick interval, at smfDivision ticks per quarter note and a tempo of
// smfDivision x interval microseconds per quarter, set once at the start of
// the first track; every track ends at the render's duration. Each message is
// encoded as it comes into the spool of its port's track; the file is put
// together at the end, when the tracks and their lengths are known. A spool
// holds at most spoolBytes in memory and moves whole chunks to an anonymous
// temporary file, so memory stays the same however long the music.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "host/render/message.h"

namespace kelvora::host {

class SmfRenderWriter {
 public:
  static constexpr size_t spoolBytes = 64 * 1024;

  explicit SmfRenderWriter(uint32_t intervalUsec);
  ~SmfRenderWriter();
  SmfRenderWriter(const SmfRenderWriter &) = delete;
  SmfRenderWriter &operator=(const SmfRenderWriter &) = delete;

  // Messages in time order; a port above 15 is refused (std::invalid_argument).
  // Throws std::runtime_error when a spool cannot be written.
  void add(const MidiMessage &m);
  // Writes the whole file to out: the header, one track per port that carried
  // a message in port order (one empty track when none did), every track
  // ending at durationUsec. Throws std::runtime_error with the reason when a
  // write fails; out is neither flushed nor closed.
  void finish(uint64_t durationUsec, std::FILE *out);

  size_t messages(uint16_t port) const;

 private:
  struct Spool;
  void writeTrack(std::FILE *out, int port, bool first, uint32_t endTick);
  static void copySpool(Spool &s, std::FILE *out);
  uint32_t intervalUsec_;
  std::unique_ptr<Spool> spools_[16];
};

}  // namespace kelvora::host
