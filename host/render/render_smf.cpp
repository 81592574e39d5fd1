#include "host/render/render_smf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "host/formats/seqdata.h"
#include "host/render/render.h"

namespace kelvora::host {

namespace {

std::runtime_error writeError(const char *what) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void writeAll(std::FILE *out, const uint8_t *bytes, size_t n, const Output *output) {
  if (n == 0 || std::fwrite(bytes, 1, n, out) == n) return;
  if (output != nullptr) output->fail(errno);
  throw writeError("cannot write");
}

}  // namespace

// The most a track chunk holds: its length is a 32-bit field.
constexpr uint64_t kMaxTrackBytes = UINT32_MAX;
// A track's bytes besides its events: tempo, name, end of track.
constexpr uint64_t kTrackFrame = 7 + 4 + 7 + 8;

// One track's events after its name (and tempo), as they will stand in the
// file: in memory up to spoolBytes, the chunks before in a file (a spool, or
// the output's own file from base on).
struct SmfRenderWriter::Spool {
  // Room for one more event's delta, status and data bytes past the limit.
  static constexpr size_t headroom = 16;
  uint8_t bytes[spoolBytes + headroom];
  size_t used = 0;
  std::FILE *file = nullptr;
  bool owned = true;  // a spool of ours, not the output's stream
  uint64_t base = 0;  // where the events start in file
  uint64_t spilled = 0;
  int port = 0;
  uint32_t lastTick = 0;
  uint8_t running = 0;
  size_t count = 0;

  ~Spool() {
    if (file != nullptr && owned) std::fclose(file);
  }
  uint64_t size() const { return spilled + used; }
};

void SmfRenderWriter::fail(const std::string &what) const {
  if (output_ != nullptr) output_->fail(errno);
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

SmfRenderWriter::SmfRenderWriter(uint32_t intervalUsec, Output *output)
    : intervalUsec_(intervalUsec), output_(output) {
  if (intervalUsec_ == 0) throw std::invalid_argument("the tick interval must be above 0");
}

SmfRenderWriter::~SmfRenderWriter() = default;

size_t SmfRenderWriter::messages(uint16_t port) const {
  return port < 16 && spools_[port] ? spools_[port]->count : 0;
}

void SmfRenderWriter::add(const MidiMessage &m) {
  if (m.port >= 16) throw std::invalid_argument("output port above 15");
  if (m.bytes.empty()) throw std::invalid_argument("a message without bytes");
  if (!spools_[m.port]) {
    spools_[m.port] = std::make_unique<Spool>();
    spools_[m.port]->port = m.port;
  }
  Spool &s = *spools_[m.port];
  const size_t before = s.used;
  const uint64_t sizeBefore = s.size();
  ++s.count;
  uint32_t tick = static_cast<uint32_t>(m.timeUsec / intervalUsec_);
  uint8_t *at = putVarLen(s.bytes + s.used, tick >= s.lastTick ? tick - s.lastTick : 0);
  s.lastTick = std::max(s.lastTick, tick);
  const uint8_t status = m.bytes[0];
  size_t body = 0;
  if (status >= 0x80 && status < 0xF0) {
    // Running status for channel messages; data bytes as 7 bits, two at most.
    if (status != s.running) *at++ = status;
    s.running = status;
    size_t n = std::min<size_t>(m.bytes.size(), 3);
    for (size_t i = 1; i < n; ++i) *at++ = static_cast<uint8_t>(m.bytes[i] & 0x7F);
  } else {
    // Exclusive (and anything else): status, length, the bytes after the status.
    s.running = 0;
    *at++ = status;
    if (status == 0xFF) *at++ = 0;  // a meta event of type 0, as writeSmf has it
    body = m.bytes.size() - 1;
    at = putVarLen(at, static_cast<uint32_t>(body));
  }
  s.used = static_cast<size_t>(at - s.bytes);
  const uint64_t added = s.used - before + body;
  if (sizeBefore + added + kTrackFrame > kMaxTrackBytes) {
    const std::string what = "a track would pass 4 GiB, the most a Standard MIDI File track holds";
    if (output_ != nullptr) throw OutputError(output_->path(), "not written: " + what);
    throw std::runtime_error(what);
  }
  if (output_ != nullptr) output_->charge(added);
  append(s, m.bytes.data() + 1, body);
  if (s.used >= spoolBytes) spill(s);
}

// Moves what is in memory to the spool's file.
void SmfRenderWriter::spill(Spool &s) {
  if (s.file == nullptr) {
    if (output_ != nullptr && inPlace_ < 0 && output_->replaces() && output_->seekable()) {
      // The first track spilled is written where it will stand, after the
      // file header, its chunk header, tempo and name.
      inPlace_ = s.port;
      s.file = output_->stream();
      s.owned = false;
      s.base = 14 + 8 + 7 + 4 + ("port " + std::to_string(s.port)).size();
      if (std::fseek(s.file, static_cast<long>(s.base), SEEK_SET) != 0) fail("cannot write");
    } else if (output_ != nullptr) {
      s.file = output_->spool();
    } else if ((s.file = std::tmpfile()) == nullptr) {
      fail("cannot make a temporary file");
    }
  }
  if (s.used != 0 && std::fwrite(s.bytes, 1, s.used, s.file) != s.used) fail("cannot write");
  s.spilled += s.used;
  s.used = 0;
}

void SmfRenderWriter::append(Spool &s, const uint8_t *from, size_t n) {
  while (n != 0) {
    if (s.used >= spoolBytes) spill(s);
    size_t take = std::min(n, spoolBytes - s.used);
    std::memcpy(s.bytes + s.used, from, take);
    s.used += take;
    from += take;
    n -= take;
  }
}

// The spooled events of a track, in order: the chunks in the file, then
// what is still in memory. Each chunk's room in the spool is given back as
// it is copied, so that the disk holds the spooled data about once.
void SmfRenderWriter::copySpool(Spool &s, std::FILE *out) {
  copyRange(s, s.file, out);
  writeAll(out, s.bytes, s.used, output_);
}

// The spilled events of s, read from from (its file, or where they stood).
void SmfRenderWriter::copyRange(Spool &s, std::FILE *from, std::FILE *out) {
  if (from == nullptr || s.spilled == 0) return;
  if (std::fflush(from) != 0 || std::fseek(from, static_cast<long>(s.base), SEEK_SET) != 0)
    fail("cannot read back a spool file");
  std::vector<uint8_t> copy(spoolBytes);
  uint64_t at = s.base;
  for (uint64_t left = s.spilled; left != 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, copy.size()));
    if (std::fread(copy.data(), 1, n, from) != n) fail("cannot read back a spool file");
    writeAll(out, copy.data(), n, output_);
    if (s.owned && from == s.file)
      (void)fallocate(fileno(from), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(at), static_cast<off_t>(n));
    at += n;
    left -= n;
  }
}

// A track's chunk header, tempo (first track) and name ("port N"; none on
// the empty track of a render without messages); end gets its end of
// track, at endTick or at the last event.
std::vector<uint8_t> SmfRenderWriter::trackStart(int port, bool first, uint32_t endTick,
                                                 std::vector<uint8_t> &end) const {
  const Spool *s = port < 0 ? nullptr : spools_[port].get();
  std::vector<uint8_t> prefix;
  if (first) {
    const uint32_t tempo = static_cast<uint32_t>(smfDivision(intervalUsec_)) * intervalUsec_;
    prefix = {0x00,
              0xFF,
              0x51,
              0x03,
              static_cast<uint8_t>(tempo >> 16),
              static_cast<uint8_t>(tempo >> 8),
              static_cast<uint8_t>(tempo)};
  }
  if (s != nullptr) {
    std::string name = "port " + std::to_string(port);
    prefix.insert(prefix.end(), {0x00, 0xFF, 0x03, static_cast<uint8_t>(name.size())});
    prefix.insert(prefix.end(), name.begin(), name.end());
  }
  uint32_t last = s != nullptr ? s->lastTick : 0;
  end.resize(8);
  uint8_t *at = putVarLen(end.data(), std::max(endTick, last) - last);
  *at++ = 0xFF;
  *at++ = 0x2F;
  *at++ = 0x00;
  end.resize(static_cast<size_t>(at - end.data()));
  uint64_t length = prefix.size() + (s != nullptr ? s->size() : 0) + end.size();
  std::vector<uint8_t> chunk{'M', 'T', 'r', 'k'};
  appendBe(chunk, static_cast<uint32_t>(length), 4);
  chunk.insert(chunk.end(), prefix.begin(), prefix.end());
  return chunk;
}

void SmfRenderWriter::writeTrack(std::FILE *out, int port, bool first, uint32_t endTick) {
  std::vector<uint8_t> end;
  std::vector<uint8_t> chunk = trackStart(port, first, endTick, end);
  writeAll(out, chunk.data(), chunk.size(), output_);
  if (port >= 0) copySpool(*spools_[port], out);
  writeAll(out, end.data(), end.size(), output_);
}

std::vector<int> SmfRenderWriter::portsUsed() const {
  std::vector<int> ports;
  for (int p = 0; p < 16; ++p)
    if (spools_[p] && spools_[p]->count != 0) ports.push_back(p);
  if (ports.empty()) ports.push_back(-1);  // one empty track
  return ports;
}

void SmfRenderWriter::writeHead(std::FILE *out, const std::vector<int> &ports) {
  std::vector<uint8_t> head{'M', 'T', 'h', 'd'};
  appendBe(head, 6, 4);
  appendBe(head, 1, 2);
  appendBe(head, static_cast<uint32_t>(ports.size()), 2);
  appendBe(head, smfDivision(intervalUsec_), 2);
  writeAll(out, head.data(), head.size(), output_);
}

void SmfRenderWriter::finish(uint64_t durationUsec, std::FILE *out) {
  std::vector<int> ports = portsUsed();
  writeHead(out, ports);
  const uint32_t endTick = static_cast<uint32_t>(durationUsec / intervalUsec_);
  for (size_t t = 0; t < ports.size(); ++t) writeTrack(out, ports[t], t == 0, endTick);
}

void SmfRenderWriter::finish(uint64_t durationUsec) {
  std::FILE *out = output_->stream();
  std::vector<int> ports = portsUsed();
  const uint32_t endTick = static_cast<uint32_t>(durationUsec / intervalUsec_);
  output_->charge(14 + 8 * ports.size() + kTrackFrame * ports.size());
  if (inPlace_ >= 0 && ports[0] != inPlace_) {
    // A lower port came later: the track in place moves to a spool of its
    // own and the file is written from its start (over where it stood: the
    // new file is longer, by the tracks before it).
    Spool &s = *spools_[inPlace_];
    std::FILE *spool = output_->spool();
    try {
      copyRange(s, out, spool);
    } catch (...) {
      std::fclose(spool);
      throw;
    }
    s.file = spool;
    s.owned = true;
    s.base = 0;
    inPlace_ = -1;
    if (std::fflush(out) != 0 || std::fseek(out, 0, SEEK_SET) != 0) output_->fail(errno);
  }
  if (inPlace_ < 0) {
    // Nothing written yet: the file in order, as to a pipe.
    writeHead(out, ports);
    for (size_t t = 0; t < ports.size(); ++t) writeTrack(out, ports[t], t == 0, endTick);
    return;
  }
  if (std::fflush(out) != 0 || std::fseek(out, 0, SEEK_SET) != 0) output_->fail(errno);
  writeHead(out, ports);
  // The first track's events are in place: its start before them, the rest
  // after them.
  std::vector<uint8_t> end;
  std::vector<uint8_t> chunk = trackStart(inPlace_, true, endTick, end);
  writeAll(out, chunk.data(), chunk.size(), output_);
  Spool &s = *spools_[inPlace_];
  if (std::fseek(out, static_cast<long>(s.base + s.spilled), SEEK_SET) != 0) output_->fail(errno);
  writeAll(out, s.bytes, s.used, output_);
  writeAll(out, end.data(), end.size(), output_);
  for (size_t t = 1; t < ports.size(); ++t) writeTrack(out, ports[t], false, endTick);
}

}  // namespace kelvora::host
