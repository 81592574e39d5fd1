// The Standard MIDI File of a render, written as the render runs: format 1,
// one track per output port that carried a message (in port order; a render
// with no message gives one empty track), each named "port N"; one file tick
// is one tick interval, at smfDivision ticks per quarter note and a tempo of
// smfDivision x interval microseconds per quarter, set once at the start of
// the first track; every track ends at the render's duration. Each message is
// encoded as it comes into the spool of its port's track; the file is put
// together at the end, when the tracks and their lengths are known. A spool
// holds at most spoolBytes in memory and moves whole chunks to a file, so
// memory stays the same however long the music.
// Written for an Output, the first port's track goes straight into the
// output's own temporary file, where it will stand, and the other ports'
// into spools the Output makes beside it; every byte is charged to the
// Output as it comes, so its bound (and a track's 4 GiB) stops a render
// when it is passed, not after.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/io/output.h"
#include "host/render/message.h"

namespace kelvora::host {

class SmfRenderWriter {
 public:
  static constexpr size_t spoolBytes = 64 * 1024;

  // Without an output the spools are anonymous temporary files (tests and
  // benchmarks); finish(durationUsec, FILE *) writes the file.
  explicit SmfRenderWriter(uint32_t intervalUsec, Output *output = nullptr);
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
  // The same into the Output given at construction, whose stream it leaves
  // holding the whole file (not committed). Throws OutputError.
  void finish(uint64_t durationUsec);

  size_t messages(uint16_t port) const;

 private:
  struct Spool;
  std::vector<uint8_t> trackStart(int port, bool first, uint32_t endTick,
                                  std::vector<uint8_t> &end) const;
  void writeTrack(std::FILE *out, int port, bool first, uint32_t endTick);
  void copySpool(Spool &s, std::FILE *out);
  void copyRange(Spool &s, std::FILE *from, std::FILE *out);
  void spill(Spool &s);
  void append(Spool &s, const uint8_t *from, size_t n);
  void writeHead(std::FILE *out, const std::vector<int> &ports);
  std::vector<int> portsUsed() const;
  [[noreturn]] void fail(const std::string &what) const;
  uint32_t intervalUsec_;
  Output *output_;
  int inPlace_ = -1;  // the port whose track is in the output's own file
  std::unique_ptr<Spool> spools_[16];
};

}  // namespace kelvora::host
